// Names as both systems see them: compared without regard to case (ASCII
// letters only, as the systems fold them), ordered, matched against
// wildcards, and told apart from host names that no DOS path can hold.
#pragma once

#include <string_view>

namespace host {

constexpr char fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Equal without regard to case.
bool same_name(std::string_view a, std::string_view b);

// Name order of a listing: without regard to case first, then by bytes,
// so that names differing only in case still have a fixed order.
// Negative, zero or positive like strcmp.
int compare_names(std::string_view a, std::string_view b);
inline bool name_less(std::string_view a, std::string_view b) { return compare_names(a, b) < 0; }

// '*' matches any run of characters, '?' exactly one, other characters
// match themselves without regard to case. A pattern ending in ".*" also
// matches the name without that ending, so "*.*" matches every name and
// "NAME.*" matches "NAME".
bool wildcard_match(std::string_view pattern, std::string_view name);

bool has_wildcards(std::string_view text);

// A name that a DOS path can't spell: one holding \ / : * ? " < > | or a
// control character. Such entries carry the system attribute.
bool is_foreign_name(std::string_view name);

}  // namespace host
