// A property that an input broke: reported with the input's text and
// ended with abort(), which libFuzzer and the replay program both take
// for a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(condition, input)                                                        \
    do {                                                                                    \
        if (!(condition)) fuzzsupport::broken(#condition, __FILE__, __LINE__, (input));     \
    } while (0)

namespace fuzzsupport {

[[noreturn]] inline void broken(const char* what, const char* file, int line, std::string_view input) {
    std::fprintf(stderr, "%s:%d: does not hold: %s\ninput (%zu bytes): ", file, line, what, input.size());
    for (char c : input) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') std::fputc(byte, stderr);
        else std::fprintf(stderr, "\\x%02x", byte);
    }
    std::fputc('\n', stderr);
    std::abort();
}

}  // namespace fuzzsupport
