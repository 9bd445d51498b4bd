/*
 * Makes text fit to show on a terminal and writes messages to standard error. shown takes its
 * input one UTF-8 character at a time: character measures and decodes it, is_control judges the
 * code point, and escape spells out the bytes that must not go out raw.
 */
#include "platform/host/process/messages.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace host {

namespace {

// Length of the valid UTF-8 character at the start of text (1 for ASCII),
// with its code point; 0 when the first byte starts none.
std::size_t character(std::string_view text, std::uint32_t& code) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    // 0x80 to 0xBF only continue a character, 0xC0 and 0xC1 could only begin overlong forms, and
    // from 0xF5 on the code would pass U+10FFFF.
    std::size_t length = lead < 0x80   ? 1
                         : lead < 0xC2 ? 0
                         : lead < 0xE0 ? 2
                         : lead < 0xF0 ? 3
                         : lead < 0xF5 ? 4
                                       : 0;
    if (length == 0 || length > text.size()) return 0;
    // The mask keeps the lead byte's payload: for E2 82 AC it is 0x0F, giving 2, then 0x82, then
    // 0x20AC.
    code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        code = code << 6 | (byte(i) & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and code points past U+10FFFF.
    if (length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) return 0;
    if (length == 4 && (code < 0x10000 || code > 0x10FFFF)) return 0;
    return length;
}

bool is_control(std::uint32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

void escape(std::string& out, std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        out += "\\x";
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
}

}  // namespace

std::string shown(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        std::uint32_t code = 0;
        std::size_t length = character(text, code);
        if (length == 0)
            escape(out, text.substr(0, 1));
        else if (is_control(code))
            escape(out, text.substr(0, length));
        else
            out.append(text.substr(0, length));
        // A bad byte is dropped alone, so a valid character right after it is still recognised and
        // the loop always advances.
        text.remove_prefix(length == 0 ? 1 : length);
    }
    return out;
}

void warn(const char* format, ...) {
    // Keeps the order right where both streams go to the same place, since stdout may still hold
    // earlier output.
    std::fflush(stdout);
    std::fputs("ramix: ", stderr);
    std::va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputs("\n", stderr);
}

}  // namespace host
