// The interpreter's command line, taken whole from the input: split into
// the commands of its pipe, or refused with the interpreter's message.
#include <string>
#include <vector>

#include "platform/shell/parse.h"
#include "tests/fuzz/check.h"
#include "tests/fuzz/entry.h"

namespace {

void check_word(const shell::Word& word, std::string_view input) {
    if (word.wild) FUZZ_CHECK(word.text.find_first_of("*?") != std::string::npos, input);
    if (!word.quoted) FUZZ_CHECK(word.text.find_first_of(" \t<>|\"") == std::string::npos, input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzzsupport::as_text(data, size);
    std::vector<shell::Command> commands;
    std::string error;
    if (!shell::parse_line(input, commands, error)) {
        FUZZ_CHECK(error == "Syntax error", input);
        return 0;
    }
    FUZZ_CHECK(!commands.empty(), input);
    for (const shell::Command& command : commands) {
        if (commands.size() > 1) FUZZ_CHECK(!command.words.empty(), input);
        for (const shell::Word& word : command.words) check_word(word, input);
        for (const shell::Redirect& redirect : command.redirects) check_word(redirect.target, input);
    }
    return 0;
}
