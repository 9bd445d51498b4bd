// Macros that really run, through the interpreter built beside the
// programs: a tree rebuilt with md and copy, host programs given the
// files' host paths, redirection, failures, the echo, and file names that
// stay data whatever they hold.

#include <filesystem>
#include <string>
#include <vector>

#include "cli/harness.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

class MacrosRun : public BuildTree {
protected:
    Options opts() const { return drives("C", "c"); }
};

// /BEFORE "md $d" /CALL "copy $s $d" makes the destination a copy of the
// tree, directory by directory and byte for byte.
TEST_P(MacrosRun, RebuildsATreeWithMdAndCopy) {
    write("c/SRC/a.txt", "alpha\n");
    write("c/SRC/empty.dat", "");
    write("c/SRC/SUB/b.bin", std::string("\0\x01\xff binary\r\n", 12));
    write("c/SRC/SUB/DEEP/with blank.txt", "blank\n");
    mkdir("c/SRC/HOLLOW");
    Result r = ramix({"C:\\SRC", "C:\\DST", "/BEFORE", "md $d", "/CALL", "copy $q$s$q $q$d$q", "/QUIET"}, opts());
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* rel : {"a.txt", "empty.dat", "SUB/b.bin", "SUB/DEEP/with blank.txt"}) {
        SCOPED_TRACE(rel);
        ASSERT_TRUE(fs::is_regular_file(path("c/DST/") + rel));
        EXPECT_EQ(content(std::string("c/DST/") + rel), content(std::string("c/SRC/") + rel));
    }
    EXPECT_TRUE(fs::is_directory(path("c/DST/HOLLOW")));
}

// A host program gets each file as its host path, one argument however
// the name is spelled, and nothing in a name runs anything.
TEST_P(MacrosRun, FileNamesReachAHostProgramAsData) {
    const std::vector<std::string> names = {"plain.txt", "with blank.txt", "semi;touch PWNED1",
                                            "amp&touch PWNED2", "dollar$HOME", "tick`touch PWNED3`"};
    for (const std::string& name : names) file("c/T/" + name);
    Result r = ramix({"C:\\T", "/CALL", "printf [%s] $q$s$q", "/QUIET"}, opts());
    EXPECT_EQ(r.status, 0) << r.err;
    std::string expected;
    // The walk gives a directory's files in name order.
    std::vector<std::string> sorted = {"amp&touch PWNED2", "dollar$HOME", "plain.txt",
                                       "semi;touch PWNED1", "tick`touch PWNED3`", "with blank.txt"};
    for (const std::string& name : sorted) expected.append("[").append(path("c/T/" + name)).append("]");
    EXPECT_EQ(r.out, expected);
    for (const char* pwned : {"c/PWNED1", "c/PWNED2", "c/PWNED3", "c/T/PWNED1", "PWNED1"})
        EXPECT_FALSE(fs::exists(path(pwned))) << pwned;
}

// "$g" is the interpreter's ">": each file's name appended to a log.
TEST_P(MacrosRun, RedirectionWritesAFile) {
    file("c/T/one.txt");
    file("c/T/two.txt");
    Result r = ramix({"C:\\T", "/CALL", "echo $f $g$g C:\\LOG.TXT", "/QUIET"}, opts());
    EXPECT_EQ(r.status, 0) << r.err;
    std::string log = content("c/LOG.TXT");
    EXPECT_NE(log.find("one.txt"), std::string::npos) << log;
    EXPECT_NE(log.find("two.txt"), std::string::npos) << log;
    EXPECT_LT(log.find("one.txt"), log.find("two.txt")) << log;
}

// A command that fails and a program that doesn't exist are each told on
// standard error, between the echoed lines, and the walk goes on.
TEST_P(MacrosRun, FailuresDontStopTheWalkAndComeInOrder) {
    file("c/T/a.txt");
    file("c/T/b.txt");
    Result r = ramix({"C:\\T", "/CALL", "nosuchprogram $s"}, opts());
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> err = lines(r.err);
    ASSERT_EQ(err.size(), 5u) << r.err;
    EXPECT_EQ(err[1], "nosuchprogram C:\\T\\a.txt");
    EXPECT_NE(err[2].find("nosuchprogram"), std::string::npos) << err[2];
    EXPECT_EQ(err[3], "nosuchprogram C:\\T\\b.txt");
    EXPECT_NE(err[4].find("nosuchprogram"), std::string::npos) << err[4];

    r = ramix({"C:\\T", "/CALL", "del C:\\T\\NONE.TXT", "/QUIET"}, opts());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lines(r.err).size(), 3u) << r.err;  // the banner and one failure a file
}

INSTANTIATE_TEST_SUITE_P(Builds, MacrosRun, ::testing::ValuesIn(kBuilds), buildname);

}  // namespace
}  // namespace cli
