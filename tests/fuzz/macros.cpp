// A macro's expansion. The input's lines are the macro, the source path
// the tree was started from, the path being visited, the destination and
// the name of the file found (a directory without the last line). Every
// expansion is made in full; a macro without '$' comes out as written.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ramix/globals.h"
#include "ramix/macros.h"
#include "sys/sys.h"
#include "tests/fuzz/check.h"
#include "tests/fuzz/entry.h"
#include "tests/fuzz/runended.h"
#include "tests/fuzz/setup.h"

namespace {

// Copies text into a buffer of the program's, cut to fit.
template <std::size_t N>
void put(char (&buffer)[N], const std::string& text) {
    std::size_t n = std::min(text.size(), N - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzzsupport::as_text(data, size);
    fuzzsupport::map_drives_once();
    std::vector<std::string> fields = fuzzsupport::lines(input, 5);
    fields.resize(5);
    const std::string& macro = fields[0];
    put(ramix::infnam, fields[1]);
    ramix::inlen = static_cast<std::int16_t>(std::strlen(ramix::infnam));
    const std::string& path = fields[2];
    put(ramix::outfnam, fields[3]);
    const bool is_file = !fields[4].empty();
    ramix::sys::findrec record{};
    put(record.name, fields[4]);
    record.name_length = static_cast<std::uint8_t>(std::strlen(record.name));
    record.size = static_cast<std::uint32_t>(size) * 4099u;

    std::string out;
    const bool expanded = fuzzsupport::runs_through([&] {
        ramix::mexpand(macro.c_str(), out, path.c_str(), is_file ? &record : nullptr);
    });
    // Only the current directory, unreadable, ends the run.
    if (!expanded) return 0;
    const std::string as_read = macro.c_str();  // up to a NUL, as the program holds it
    if (as_read.find('$') == std::string::npos) FUZZ_CHECK(out == as_read, input);
    return 0;
}
