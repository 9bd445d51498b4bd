// Walks under a low limit on open descriptors, set soft and hard alike so
// that the program can't raise it: every directory is still seen, and one
// that really can't be opened is said so, never taken for an empty one.
#include <filesystem>
#include <string>
#include <vector>

#include "cli/harness.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

class FewDescriptors : public BuildTree {
protected:
    Options opts(bool ahead) const {
        Options o = drives("C");
        o.env.emplace_back("RAMIX_THREADS", ahead ? "8" : "1");
        return o;
    }
    // Runs the build through sh with the limit on open descriptors at
    // limit (a number, or sh's arithmetic), soft and hard.
    Result limited(const std::string& limit, const Args& args, const Options& o) const {
        Args sh{"-c", "ulimit -n " + limit + " && exec \"$0\" \"$@\"", binpath(build())};
        sh.insert(sh.end(), args.begin(), args.end());
        return runexe("/bin/sh", sh, o);
    }
    // More directories than the limit allows descriptors, three levels deep.
    void wide(const std::string& top) {
        for (int d = 0; d < 120; ++d) {
            std::string dir = top + "/d" + std::to_string(d);
            file(dir + "/a.txt", 1);
            file(dir + "/s/b.txt", 2);
        }
    }
};

TEST_P(FewDescriptors, WalkOfAWideTreeIsWhole) {
    wide("c/w");
    for (bool ahead : {false, true}) {
        for (const Args& args : {Args{"/A", "C:\\W"}, Args{"/T", "C:\\W"}}) {
            SCOPED_TRACE(joined(args) + (ahead ? " with read-ahead" : ""));
            Result free = ramix(args, opts(ahead));
            Result few = limited("64", args, opts(ahead));
            EXPECT_EQ(few.err, banner(build()));
            EXPECT_EQ(few.out, free.out);
            EXPECT_EQ(few.status, 0);
        }
        SCOPED_TRACE(ahead ? "/D with read-ahead" : "/D");
        Result r = limited("64", {"/D", "/YES", "C:\\W"}, opts(ahead));
        EXPECT_EQ(r.err, banner(build()));
        EXPECT_EQ(r.status, 0);
        EXPECT_FALSE(fs::exists(path("c/w")));
        wide("c/w");
    }
}

// So few descriptors that the tree's build can't hold a search open at
// every level of a deep chain: the directory it can't open is named, the
// walk goes on, and nothing is missing from the listing above it.
TEST_P(FewDescriptors, DirectoryThatCantBeOpenedIsReported) {
    std::vector<std::string> listed;
    std::string dir = "c";
    std::string dos = "C:";
    for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}) {
        dir += std::string("/") + name;
        dos += std::string("\\") + name;
        file(dir + "/x", 1);
        listed.push_back(dos + "\\x");
    }
    for (bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "with read-ahead" : "without read-ahead");
        // Room for four descriptors above those the child has at start.
        Result r = limited("$(( $(ls /proc/$$/fd | wc -l) + 4 ))", {"/A", "C:\\"}, opts(ahead));
        const std::string head = banner(build()) + "ramix: could not read directory: ";
        const std::string tail = ": Too many open files\n";
        ASSERT_EQ(r.err.substr(0, head.size()), head) << r.err;
        ASSERT_GE(r.err.size(), head.size() + tail.size());
        ASSERT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
        std::string named = r.err.substr(head.size(), r.err.size() - head.size() - tail.size());
        ASSERT_EQ(named.find('\n'), std::string::npos) << r.err;
        // The directories down to the one named are listed, its own files
        // perhaps too (the walk holds fewer searches open than the build);
        // what lies below it was never found.
        std::vector<std::string> out = lines(r.out);
        std::size_t depth = 0;
        while (depth < listed.size() && listed[depth] != named + "\\x") ++depth;
        ASSERT_LT(depth, listed.size()) << named;
        ASSERT_GE(out.size(), depth);
        ASSERT_LE(out.size(), depth + 1);
        EXPECT_EQ(out, std::vector<std::string>(listed.begin(), listed.begin() + static_cast<long>(out.size())));
    }
}

// The program raises its own soft limit; what it runs gets the one it was
// started with.
TEST_P(FewDescriptors, ChildrenGetTheLimitTheProgramWasStartedWith) {
    file("c/one");
    Args sh{"-c", "ulimit -Sn 64 && exec \"$0\" \"$@\"", binpath(build()), "/CALL", "sh -c \"ulimit -Sn\"", "C:\\"};
    Result r = runexe("/bin/sh", sh, opts(false));
    EXPECT_EQ(r.out, "64\n") << r.err;
    EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Builds, FewDescriptors, ::testing::ValuesIn(kBuilds), buildname);

}  // namespace
}  // namespace cli
