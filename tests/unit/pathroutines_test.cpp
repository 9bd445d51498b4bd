// The small path routines and the switch lookup, which every command uses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ramix/cmdline.h"
#include "ramix/globals.h"
#include "ramix/paths.h"

namespace ramix {
namespace {

// Copies the path into a writable buffer because rmslash edits its argument in place. strcpy
// checks no length, so a case must fit kPathSize, its ending NUL included.
std::string stripped(const char* path) {
    char buffer[kPathSize];
    std::strcpy(buffer, path);
    rmslash(buffer);
    return buffer;
}

// One call takes off a single backslash, so a doubled one leaves one behind. "C:\" stays whole,
// but the lone "\" becomes empty although rootdirp counts it as a root.
TEST(PathRoutines, RmslashRemovesOneBackslashButKeepsDriveRoots) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"C:\\SRC\\", "C:\\SRC"}, {"C:\\SRC\\\\", "C:\\SRC\\"}, {"C:\\", "C:\\"},
        {"\\", ""},               {"", ""},                     {"C:\\SRC", "C:\\SRC"},
        {"backup\\", "backup"},
    };
    for (const Case& c : cases) EXPECT_EQ(stripped(c.in), c.out) << c.in;
}

// Only the joint is normalised: a backslash that ends the second part stays, and an empty second
// part still leaves the first ending in one.
TEST(PathRoutines, PathizeJoinsWithExactlyOneBackslash) {
    EXPECT_EQ(pathize("C:\\", "SRC"), "C:\\SRC");
    EXPECT_EQ(pathize("C:\\WORK", "SRC"), "C:\\WORK\\SRC");
    EXPECT_EQ(pathize("C:\\WORK\\", "SRC\\"), "C:\\WORK\\SRC\\");
    EXPECT_EQ(pathize("C:\\WORK", "\\SRC"), "C:\\WORK\\SRC");
    EXPECT_EQ(pathize("D:\\DATA", ""), "D:\\DATA\\");
}

TEST(PathRoutines, RootdirpKnowsDriveRootsAndTheLoneBackslash) {
    EXPECT_TRUE(rootdirp("C:\\"));
    EXPECT_TRUE(rootdirp("\\"));
    EXPECT_FALSE(rootdirp("C:\\SRC\\"));
    EXPECT_FALSE(rootdirp("C:"));
    EXPECT_FALSE(rootdirp(""));
}

TEST(PathRoutines, SubtreepHoldsWhenOneTreeContainsTheOther) {
    EXPECT_TRUE(subtreep("C:\\SRC\\", "C:\\SRC\\SUB\\"));
    EXPECT_TRUE(subtreep("C:\\SRC\\SUB\\", "C:\\SRC\\"));
    EXPECT_TRUE(subtreep("C:\\SRC\\", "C:\\SRC\\"));
    EXPECT_FALSE(subtreep("C:\\SRC\\", "C:\\SRCX\\"));
    EXPECT_FALSE(subtreep("C:\\SRC\\", "c:\\src\\"));  // exact comparison
}

// 0 means not found, and each table answers only for its own names: QUIET is missing from the
// first and found in the second.
TEST(Switches, AssocIgnoresCaseAndWantsWholeNames) {
    EXPECT_EQ(assoc("dir", switchnames), SW_DIR);
    EXPECT_EQ(assoc("Date", switchnames), SW_DATE);
    EXPECT_EQ(assoc("DA", switchnames), 0);
    EXPECT_EQ(assoc("QUIET", switchnames), 0);
    EXPECT_EQ(assoc("quiet", switchnames2), SW2_QUIET);
#if RAMIX_OS2
    EXPECT_EQ(assoc("DEBUG", switchnames2), SW2_DEBUG);
#else
    EXPECT_EQ(assoc("DEBUG", switchnames2), 0);
#endif
}

TEST(Switches, SetswitchesSplitsAtEverySlash) {
    // Both words are globals and setswitches only adds bits, so they start from zero here and the
    // later checks expect the earlier bits too. Empty names, as between "//" or after the last
    // slash, add nothing.
    switches = switches2 = 0;
    setswitches("/a/h//dir/");
    EXPECT_EQ(switches, SW_A | SW_H | SW_DIR);
    setswitches("/");
    EXPECT_EQ(switches, SW_A | SW_H | SW_DIR);
    setswitches("/SILENT/T");
    EXPECT_EQ(switches, SW_A | SW_H | SW_DIR | SW_T);
    EXPECT_EQ(switches2, SW2_SILENT);
}

}  // namespace
}  // namespace ramix
