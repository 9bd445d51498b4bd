// Wildcards, name order and foreign names of the host layer.
#include <gtest/gtest.h>

#include <cstring>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/host/core/causes.h"
#include "platform/host/core/errors.h"
#include "platform/host/core/nameorder.h"
#include "platform/host/core/names.h"

#include <cerrno>

namespace {

TEST(HostWildcard, MatchesAsBothSystemsDo) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        // "*.*" is every name, with a dot or without.
        {"*.*", "README", true},
        {"*.*", "archive.tar.gz", true},
        {"*.*", ".", true},
        {"*.*", "..", true},
        // "NAME.*" also matches the bare NAME, but nothing longer.
        {"NAME.*", "NAME", true},
        {"NAME.*", "name.c", true},
        {"NAME.*", "NAMEX", false},
        {"NAME.*", "NAME.", true},
        // Case doesn't matter, on either side.
        {"*.TXT", "notes.txt", true},
        {"readme.TXT", "README.txt", true},
        {"*.TXT", "notes.txt.bak", false},
        {"*.C", "main.cpp", false},
        // '?' is exactly one character.
        {"?", "a", true},
        {"?", "ab", false},
        {"A?C", "abc", true},
        {"A?C", "ac", false},
        {"????", "abc", false},
        {"FILE?.DAT", "file1.dat", true},
        {"FILE?.DAT", "file.dat", false},
        // '*' is any run, also empty, and must backtrack.
        {"*", "x", true},
        {"a*", "a", true},
        {"*b", "abab", true},
        {"a*b*c", "aXXbYYc", true},
        {"a*b*c", "aXXbYY", false},
        {"*.*.*", "ab", false},
        {"*a*", "bcd", false},
        // An empty pattern matches no name.
        {"", "x", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(host::wildcard_match(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
}

TEST(HostNames, OrderIgnoresCaseThenFallsBackToBytes) {
    std::vector<std::string> names = {"b", "_x", "abc", "B", "a", "Ab", "A", "a0"};
    std::sort(names.begin(), names.end(), host::name_less);
    // '_' comes after the letters, which compare as upper case; names that
    // differ only in case keep a fixed order, upper case first.
    EXPECT_EQ(names, (std::vector<std::string>{"A", "a", "a0", "Ab", "abc", "B", "b", "_x"}));
    EXPECT_EQ(host::compare_names("same", "same"), 0);
}

TEST(HostNames, SortMarksEveryNameThatClashesInCase) {
    // Names that differ past the eighth byte order by the rest; a run of
    // three clashing names marks all three, and a name equal to another
    // only in its first eight bytes marks none.
    struct Name {
        std::string text;
        bool clash = false;
    };
    std::vector<Name> names;
    for (const char* n : {"zeta", "LongName-b", "b", "longname-A", "Readme", "README", "readme", "LONGNAME-a", "a_"})
        names.push_back(Name{n});
    host::sort_by_name_marking_clashes(
        names, [](const Name& n) { return std::string_view(n.text); }, [](Name& n) { n.clash = true; });
    std::vector<std::string> order;
    for (const Name& n : names) order.push_back(n.text + (n.clash ? "!" : ""));
    EXPECT_EQ(order, (std::vector<std::string>{"a_", "b", "LONGNAME-a!", "longname-A!", "LongName-b", "README!",
                                               "Readme!", "readme!", "zeta"}));
}

TEST(HostNames, ForeignNamesAreThoseADosPathCantSpell) {
    for (const char* name : {"a\\b", "a:b", "a*b", "a?b", "a\"b", "a<b", "a>b", "a|b", "tab\there",
                             "new\nline", "del\x7f"})
        EXPECT_TRUE(host::is_foreign_name(name)) << name;
    for (const char* name : {"plain.txt", "with space", "long.name.with.dots", "semi;colon",
                             "under_score", "caf\xc3\xa9"})
        EXPECT_FALSE(host::is_foreign_name(name)) << name;
}

TEST(HostErrors, ErrnoBecomesTheSystemsCode) {
    struct Case {
        int err;
        int code;
    } cases[] = {
        {0, 0},       {ENOENT, 2},  {ENOTDIR, 3},    {ELOOP, 3},  {EMFILE, 4},
        {EACCES, 5},  {EPERM, 5},   {EEXIST, 5},     {EBADF, 6},  {ENOMEM, 8},
        {ENODEV, 15}, {EXDEV, 17},  {EROFS, 19},     {ENOMEDIUM, 21},
        {EBUSY, 32},  {ETXTBSY, 32}, {EINVAL, 87},   {ENOSPC, 112},
        {EL2HLT, 31},  // known to nothing here: a general failure, no guess
    };
    for (const Case& c : cases) EXPECT_EQ(host::error_from_errno(c.err), c.code) << c.err;
}

// What the host said is the cause a message gives; a verdict of the host
// layer gives its code's own meaning, or the refusal noted for it.
TEST(HostErrors, OnlyTheHostsOwnFailureIsAHostCause) {
    auto cause_of = [](host::Failure f, bool refused) {
        host::begin_call(host::CallKind::kNewWork);
        if (refused) host::note_refusal(host::kAccessDenied, host::Cause::kReadOnly);
        int code = host::code_of(host::Status(f));
        host::end_failed_call(code);
        return std::to_string(code) + " " + host::last_failure_cause();
    };
    EXPECT_EQ(cause_of(host::failure(ENOTDIR), false), "3 " + std::string(std::strerror(ENOTDIR)));
    EXPECT_EQ(cause_of(host::verdict(ENOTDIR), false), "3 path not found");
    EXPECT_EQ(cause_of(host::verdict(ENOENT), false), "2 file not found");
    EXPECT_EQ(cause_of(host::verdict(EACCES), true), "5 read-only");
    EXPECT_EQ(cause_of(host::failure(0), false), "31 " + std::string(std::strerror(EIO)));
    EXPECT_EQ(host::code_of(host::OrErrno<int>(7)), 0);
}

// A code still handed up as such becomes a verdict that gives it back.
TEST(HostErrors, ACodeComesBackThroughItsVerdict) {
    for (int code : {2, 3, 4, 5, 6, 8, 15, 17, 19, 21, 29, 32, 33, 80, 87, 112})
        EXPECT_EQ(host::code_of(host::verdict_of_code(code)), code) << code;
    EXPECT_EQ(host::code_of(host::verdict_of_code(110)), host::kGeneralFailure);
}

}  // namespace
