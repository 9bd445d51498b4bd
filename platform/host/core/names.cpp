/*
 * Compares, matches and classifies names, and builds and parses the names of temporaries.
 * Comparison and wildcard matching both go through fold, so they agree on which letters are equal.
 * The functions keep no state and work on views of the caller's text; temporary_name returns a
 * string of its own.
 */
#include "platform/host/core/names.h"

namespace host {

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

// The folded bytes decide first, then the length, then the raw bytes: "ab" comes after "AB" but
// before "ABC". Zero means identical bytes, a stricter test than same_name. Bytes compare as
// unsigned, so those from 0x80 up sort after ASCII.
int compare_names(std::string_view a, std::string_view b) {
    std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        auto x = static_cast<unsigned char>(fold(a[i]));
        auto y = static_cast<unsigned char>(fold(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    int bytes = a.compare(b);
    return bytes < 0 ? -1 : (bytes > 0 ? 1 : 0);
}

namespace {

// Plain glob matching with one backtracking point for the last '*': linear
// in practice and never recursive, whatever the pattern.
bool glob(std::string_view p, std::string_view n) {
    std::size_t pi = 0, ni = 0;
    std::size_t star = std::string_view::npos, resume = 0;
    while (ni < n.size()) {
        // Tested before the literal match, so a '*' in the pattern stays a wildcard even where the
        // name itself holds one.
        if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            resume = ni;
        } else if (pi < p.size() && (p[pi] == '?' || fold(p[pi]) == fold(n[ni]))) {
            ++pi;
            ++ni;
        } else if (star != std::string_view::npos) {
            // Lets the last '*' take one more character and retries from there. With "*AB" and
            // "AAB", B fails against the second A, so matching resumes at that A and succeeds.
            pi = star + 1;
            ni = ++resume;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view name) {
    if (glob(pattern, name)) return true;
    // "A.*" fails on "A" as it stands, then matches as "A".
    if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*")
        return glob(pattern.substr(0, pattern.size() - 2), name);
    return false;
}

bool has_wildcards(std::string_view text) {
    for (char c : text)
        if (c == '*' || c == '?') return true;
    return false;
}

namespace {

// Built at compile time. Bytes from 0x80 up stay unmarked, so UTF-8 names aren't foreign for their
// encoding.
struct ForeignTable {
    bool bad[256] = {};
    constexpr ForeignTable() {
        for (int c = 0; c < 0x20; ++c) bad[c] = true;
        bad[0x7F] = true;
        for (unsigned char c : {'\\', '/', ':', '*', '?', '"', '<', '>', '|'}) bad[c] = true;
    }
};
constexpr ForeignTable kForeign;

}  // namespace

bool is_foreign_name(std::string_view name) {
    for (char c : name)
        if (kForeign.bad[static_cast<unsigned char>(c)]) return true;
    return false;
}

namespace {

constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::size_t kPidDigits = 5;
constexpr std::size_t kAttemptDigits = 3;

// The value of the base-36 digits of text, -1 where one is not a digit of
// the form (upper case only).
long base36(std::string_view text) {
    long value = 0;
    for (char c : text) {
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'Z' ? c - 'A' + 10 : -1;
        if (digit < 0) return -1;
        value = value * 36 + digit;
    }
    return value;
}

// Fills from the right, so leading zeros appear by themselves and digits that don't fit are
// dropped.
void put_base36(char* out, std::size_t digits, unsigned long value) {
    for (std::size_t i = digits; i > 0; --i) {
        out[i - 1] = kDigits[value % 36];
        value /= 36;
    }
}

}  // namespace

// The offsets follow the template: pid digits from 3, the dot at 8, attempt digits from 9. Attempt
// 37 gives "011".
std::string temporary_name(long pid, unsigned attempt) {
    std::string name = "~RM00000.000";
    put_base36(name.data() + 3, kPidDigits, static_cast<unsigned long>(pid));
    put_base36(name.data() + 4 + kPidDigits, kAttemptDigits, attempt % kTemporaryAttempts);
    return name;
}

// The length test comes first because the later indexing relies on it. Zero is a valid pid here,
// so only a negative result means another kind of name.
long parse_temporary_name(std::string_view name) {
    if (name.size() != kTemporaryNameLength || name.substr(0, 3) != "~RM" || name[3 + kPidDigits] != '.') return -1;
    if (base36(name.substr(4 + kPidDigits, kAttemptDigits)) < 0) return -1;
    return base36(name.substr(3, kPidDigits));
}

}  // namespace host
