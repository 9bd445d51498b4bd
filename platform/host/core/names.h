// Names as both systems see them: compared without regard to case (ASCII
// letters only, as the systems fold them), ordered, matched against
// wildcards, and told apart from host names that no DOS path can hold.
#pragma once

#include <cstddef>
#include <string>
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

// The name new content is written under until it takes its own, where it
// can't be written without a name: "~RM", the writer's process id in five
// base-36 digits, ".", and an attempt count in three, digits 0-9 and A-Z,
// leading zeros kept ("~RM0009Q.000" for pid 350, attempt 0). An 8.3 name
// that every volume accepts; five digits hold any Linux pid (at most
// 4194304, below 36^5). Names of exactly this form, upper case, are the
// program's own: never shown, never counted, and removed once their run
// is gone.
inline constexpr std::size_t kTemporaryNameLength = 12;
inline constexpr unsigned kTemporaryAttempts = 36 * 36 * 36;
inline constexpr long kMostTemporaryPid = 36L * 36 * 36 * 36 * 36 - 1;

// The temporary name of pid (0 to kMostTemporaryPid) and attempt (taken
// modulo kTemporaryAttempts).
std::string temporary_name(long pid, unsigned attempt);

// Whether name is of the temporary form, and the pid it holds; one test
// of its length and first character for any other name.
long parse_temporary_name(std::string_view name);
inline bool is_temporary_name(std::string_view name) {
    return name.size() == kTemporaryNameLength && name[0] == '~' && parse_temporary_name(name) >= 0;
}

}  // namespace host
