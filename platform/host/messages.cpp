/*
 * Escapes and shortens text for display, and prints warnings; warn escapes nothing itself, so a
 * doubtful name must go through shown first.
 */
#include "platform/host/messages.h"

#include <cstdarg>
#include <cstdio>

namespace host {

std::string shown(std::string_view text) {
    constexpr std::size_t kShownCharacters = 80;
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    std::size_t characters = 0;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        // A byte that continues a UTF-8 sequence belongs to the character
        // before it.
        bool starts = (byte & 0xC0) != 0x80;
        // The cut comes at the 81st starting byte, so the 80th character keeps its continuation
        // bytes.
        if (starts && ++characters > kShownCharacters) {
            out += "…";
            break;
        }
        if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}


void warn(const char* format, ...) {
    // Earlier buffered output then comes before the warning when both streams share a terminal.
    std::fflush(stdout);
    std::va_list args;
    va_start(args, format);
    std::fputs("ramix: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputs("\n", stderr);
    va_end(args);
}

}  // namespace host
