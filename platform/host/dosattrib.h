// Placeholder until the codec lands.
#pragma once
#include <cstdio>
#include <string>
#include <string_view>
namespace host {
inline std::string encode_dos_attrib(std::string_view, bool, unsigned bits) {
    char text[16];
    int n = std::snprintf(text, sizeof text, "0x%x", bits);
    return std::string(text, static_cast<std::size_t>(n));
}
}  // namespace host
