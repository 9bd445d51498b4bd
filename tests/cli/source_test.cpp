// A source path that names no directory ends every command before it does
// anything: no listing, no question, no directory made, no macro or
// archiver run.
#include <filesystem>
#include <string>
#include <vector>

#include "cli/harness.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

class Source : public BuildTree {
protected:
    // C:\SRC holds the file A.C and the directory SUB; C:\LINK is a link
    // to C:\SRC.
    void SetUp() override {
        BuildTree::SetUp();
        file("c/SRC/A.C", 3);
        mkdir("c/SRC/SUB");
        symlink(path("c/SRC"), "c/LINK");
    }
    Options opts() const {
        Options o = drives("C");
        o.input = "YES\n";  // for the delete's question, which must not come
        return o;
    }
};

TEST_P(Source, NamingNoDirectoryEndsEveryCommandFirst) {
    struct Where {
        std::string source;
        std::string message;
    };
    const Where wheres[] = {
        {"C:\\NOPE", "path not found: C:\\NOPE"},
        {"C:\\NOPE\\*.C", "path not found: C:\\NOPE"},
        {"C:\\SRC\\A.C\\SUB", "path not found: C:\\SRC\\A.C\\SUB"},
        {"E:\\", "drive E: is not mapped; RAMIX_DRIVES maps C: to " + path("c")},
        {"C:\\SRC\\A.C", "not a directory: C:\\SRC\\A.C"},
        {"c:\\src\\a.c\\*.*", "not a directory: C:\\SRC\\A.C"},
        {"C:\\LINK", "not a directory: C:\\LINK"},
    };
    // Each command, with the source in the middle.
    const std::vector<std::pair<Args, Args>> commands = {
        {{}, {}},
        {{"/T"}, {}},
        {{"/C"}, {"C:\\DST"}},
        {{"/D"}, {}},
        {{"/ARC"}, {"ALL.ARC"}},
        {{"/BEFORE", "md C:\\BEFORE", "/CALL", "md C:\\CALL"}, {"/AFTER", "md C:\\AFTER"}},
    };
    const std::vector<std::string> untouched = below("c");
    for (const auto& [before, after] : commands) {
        for (const Where& w : wheres) {
            Args args = before;
            args.push_back(w.source);
            args.insert(args.end(), after.begin(), after.end());
            SCOPED_TRACE(joined(args));
            Result r = ramix(args, opts());
            EXPECT_EQ(r.err, banner(build()) + "ramix: " + w.message + "\n");
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(below("c"), untouched);
        }
    }
}

// A wildcard that names the file in a directory that is there is no error.
TEST_P(Source, AWildcardMatchingAFileIsFine) {
    Result r = ramix({"/A", "C:\\SRC\\A.?"}, opts());
    EXPECT_EQ(r.out, "C:\\SRC\\A.C\n");
    EXPECT_EQ(r.err, banner(build()));
    EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Builds, Source, ::testing::ValuesIn(kBuilds), buildname);

}  // namespace
}  // namespace cli
