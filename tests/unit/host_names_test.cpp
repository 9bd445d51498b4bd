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
// layer gives its code's own meaning, or the systems' meaning of a
// refusal, or the host's words behind a verdict made of its failure. A
// call that ends with a code of its own gives that code's meaning. Turning
// a failure into a code leaves the last cause alone.
TEST(HostErrors, TheCauseIsTheFailuresOwn) {
    auto cause_of = [](const host::CallEnd& end) {
        host::begin_call(host::CallKind::kNewWork);
        host::end_failed_call(end);
        return std::to_string(end.code) + " " + host::last_failure_cause();
    };
    struct Case {
        host::CallEnd end;
        std::string want;
    } cases[] = {
        {host::failure("openat", ENOTDIR), "3 " + std::string(std::strerror(ENOTDIR))},
        {host::failure(ENOTEMPTY), "5 not empty"},
        {host::verdict(ENOTDIR), "3 path not found"},
        {host::verdict(ENOENT), "2 file not found"},
        {host::refusal(host::Cause::kReadOnly), "5 read-only"},
        {host::verdict_on(host::failure("fsync", EIO), host::kWriteFaultErrno), "29 " + std::string(std::strerror(EIO))},
        {host::failure(0), "31 " + std::string(std::strerror(EIO))},
        {host::kOpenFailed, "110 open failed"},
        {host::Status(host::refusal(host::Cause::kDriveRoot)), "5 root directory of a drive"},
    };
    for (const Case& c : cases) EXPECT_EQ(cause_of(c.end), c.want);

    EXPECT_EQ(cause_of(host::refusal(host::Cause::kIsFile)), "5 exists as a file");
    EXPECT_EQ(host::code_of(host::failure("openat", ENOENT)), 2);
    EXPECT_STREQ(host::last_failure_cause(), "exists as a file");
    EXPECT_EQ(host::code_of(host::OrErrno<int>(7)), 0);
    EXPECT_EQ(host::CallEnd(host::OrErrno<int>(7)).code, 0);
}

// A failure keeps the name of the call that failed and the host's errno
// through a verdict made of it; a verdict alone is no host's failure.
TEST(HostErrors, AFailureSaysWhichCallFailed) {
    host::Status st = host::failure("unlinkat", EBUSY);
    EXPECT_STREQ(st.why().call, "unlinkat");
    EXPECT_TRUE(st.why().by_host());
    host::Failure fault = host::verdict_on(st.why(), host::kWriteFaultErrno);
    EXPECT_STREQ(fault.call, "unlinkat");
    EXPECT_EQ(fault.host_err, EBUSY);
    EXPECT_FALSE(fault.by_host());
    EXPECT_EQ(host::code_of(fault), host::kWriteFault);
    EXPECT_FALSE(host::verdict(EACCES).by_host());
    EXPECT_EQ(host::verdict(EACCES).call, nullptr);
}

// The program's temporary names: made in one exact form that fits 8.3
// for every pid Linux hands out, and only that form is recognised.
TEST(HostTemporaryName, IsMadeAndRecognisedInOneExactForm) {
    const struct {
        long pid;
        unsigned attempt;
        const char* name;
    } made[] = {
        {0, 0, "~RM00000.000"},
        {350, 0, "~RM0009Q.000"},
        {4194304, 46655, "~RM2HWCG.ZZZ"},  // Linux's largest pid, the last attempt
        {host::kMostTemporaryPid, 46656, "~RMZZZZZ.000"},  // the attempt wraps
    };
    for (const auto& c : made) {
        std::string name = host::temporary_name(c.pid, c.attempt);
        EXPECT_EQ(name, c.name) << c.pid;
        EXPECT_TRUE(host::is_temporary_name(name));
        EXPECT_EQ(host::parse_temporary_name(name), c.pid);
    }
    const struct {
        const char* name;
        bool temporary;
    } seen[] = {
        {"~RM0009Q.000", true},
        {"~rm0009q.000", false},  // upper case only: a user's file
        {"~RM0009q.000", false},
        {"~RM0009Q.00a", false},
        {"~RM0009Q.00", false},
        {"~RM0009Q.0000", false},
        {"~RM0009Q_000", false},
        {"~RX0009Q.000", false},
        {"XRM0009Q.000", false},
        {"~RM009Q.0000", false},
        {"~RM0-09Q.000", false},
        {".ramix:12:0", false},
        {"", false},
    };
    for (const auto& c : seen) EXPECT_EQ(host::is_temporary_name(c.name), c.temporary) << c.name;
}

}  // namespace
