// How the interpreter reads a file name or pattern.
#pragma once

#include <string>
#include <string_view>

namespace shell {

// A DOS path, as the interpreter tells one apart from host text: a drive
// letter and ':' in front, or a '\' anywhere in it.
inline bool is_dos_path(std::string_view text) {
    bool drive = text.size() >= 2 && text[1] == ':' &&
                 ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
    return drive || text.find('\\') != std::string_view::npos;
}

// A file name or pattern split into its directory as written ("C:\SRC\",
// "C:", "" for the current one) and the name or pattern after it.
struct Spec {
    std::string dir;
    std::string name;
};

inline Spec split_spec(std::string_view text) {
    std::size_t cut = text.find_last_of("\\/");
    if (cut == std::string_view::npos && text.size() >= 2 && text[1] == ':') cut = 1;
    if (cut == std::string_view::npos) return {"", std::string(text)};
    return {std::string(text.substr(0, cut + 1)), std::string(text.substr(cut + 1))};
}

}  // namespace shell
