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

bool same_words(const std::vector<shell::Word>& a, const std::vector<shell::Word>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].text != b[i].text || a[i].quoted != b[i].quoted || a[i].wild != b[i].wild) return false;
    return true;
}

// What ECHO shows of a command is its first word as written and the rest
// without the redirections: read as a line of its own, that text gives
// the command's words again and nothing else.
void check_shown_text(const shell::Command& command, std::string_view input) {
    std::vector<shell::Command> again;
    std::string error;
    FUZZ_CHECK(shell::parse_line(command.first_raw + command.rest, again, error), input);
    FUZZ_CHECK(again.size() == 1 && again[0].redirects.empty(), input);
    FUZZ_CHECK(same_words(command.words, again[0].words), input);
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
        check_shown_text(command, input);
    }
    return 0;
}
