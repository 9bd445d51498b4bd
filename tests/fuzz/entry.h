// What the fuzz targets share: the entry point that libFuzzer, or the
// replay program, calls with one input, and the splitting of an input into
// the fields a target feeds to its routine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fuzzsupport {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input split into at most most lines: the last one takes the rest,
// newlines and all. A trailing newline ends the last line rather than
// adding an empty one, so that seed files can be written with an editor.
inline std::vector<std::string> lines(std::string_view text, std::size_t most) {
    std::vector<std::string> out;
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    while (out.size() + 1 < most) {
        std::size_t end = text.find('\n');
        if (end == std::string_view::npos) break;
        out.emplace_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    out.emplace_back(text);
    return out;
}

}  // namespace fuzzsupport
