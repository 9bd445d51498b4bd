// What no path may reach, seen through the real executables: entries whose
// names clash in case or can't be DOS names, directories swapped for links
// while the program walks, current directories DOS can't name, and
// directories the host refuses to list.
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cli/harness.h"

namespace cli {
namespace {

class HostSafety : public BuildTree {
protected:
    // cwd: where the run starts, below the scratch root.
    Options opts(const std::string& cwd = "") const { return drives("C", cwd); }
    // err: what follows the banner on stderr.
    void expectrun(const Args& args, const std::vector<std::string>& out, const Options& o,
                   const std::string& err = "", int status = 0) {
        SCOPED_TRACE(joined(args));
        Result r = ramix(args, o);
        EXPECT_EQ(r.out, joined(out));
        EXPECT_EQ(r.err, banner(build()) + err);
        EXPECT_EQ(r.status, status);
    }
};

// Two folders equal but for case: neither is listed, walked or reached by
// any spelling (as a source, no path is found), and a run inside one ends
// at once. The walk counts every name of such a pair at the end.
TEST_P(HostSafety, NamesThatClashInCaseAreNeverReached) {
    mkdir("c/src/inlower");
    mkdir("c/SRC/INUPPER");
    file("c/src/lower.txt");
    file("c/SRC/UPPER.TXT");
    file("c/a.txt");
    file("c/A.TXT");
    mkdir("c/other");
    file("c/other/kept.txt");
    const std::string passed = "ramix: passed over 4 names equal but for case\n";
    const std::string unreached = "ramix: path not found: C:\\SRC\n";
    const struct {
        Args args;
        std::vector<std::string> out;
        std::string err;
        int status;
    } cases[] = {
        {{"/DIR", "C:\\"}, {"C:\\\t<DIR>", "C:\\other\t<DIR>"}, passed, 0},
        {{"/A", "/H", "C:\\"}, {"C:\\other\\kept.txt"}, passed, 0},
        {{"/A", "C:\\src"}, {}, unreached, 1},
        {{"/DIR", "C:\\SRC"}, {}, unreached, 1},
        {{"/A", "C:\\src\\*.TXT"}, {}, unreached, 1},
        {{"/A", "C:\\SRC\\INUPPER"}, {}, "ramix: path not found: C:\\SRC\\INUPPER\n", 1},
    };
    for (const auto& c : cases) expectrun(c.args, c.out, opts(), c.err, c.status);

    for (const char* inside : {"c/src", "c/SRC/INUPPER"}) {
        SCOPED_TRACE(inside);
        Result r = ramix({"."}, opts(inside));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, banner(build()) + "ramix: the current directory " + path(inside) +
                             " can't be named on drive C: its folder \"" +
                             std::string(inside).substr(2, 3) +
                             "\" differs only in case from another in the same folder\n");
        EXPECT_EQ(r.status, 1);
    }
}

// A folder whose name DOS can't spell is a system entry: a path or a
// wildcard that would name it finds nothing, the walk counts it among what
// it passed over, and a run inside it ends.
TEST_P(HostSafety, ForeignNamedFoldersAreNeverReached) {
    mkdir("c/pi|pe");
    file("c/pi|pe/inpipe.txt");
    mkdir("c/S*/LIB");
    file("c/S*/LIB/only.c", 7);
    mkdir("c/sub/LIB");
    mkdir("c/we\\ird/deeper");
    const std::string passed = "ramix: passed over 3 names DOS can't write\n";
    expectrun({"/A", "/DIR", "C:\\pi|pe"}, {}, opts(), "ramix: path not found: C:\\PI|PE\n", 1);
    expectrun({"/A", "C:\\S*\\LIB"}, {}, opts(), passed);
    expectrun({"/DIR", "C:\\"}, {"C:\\\t<DIR>", "C:\\sub\t<DIR>", "C:\\sub\\LIB\t<DIR>"}, opts(), passed);
    // The wildcard is the file pattern of each directory of C:\; it finds
    // nothing, and nothing of the folder "S*" either.
    Result r = ramix({"/A", "/I", "C:\\S*\\LIB"}, opts());
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Tree C:\\S*\\LIB contains 0 files in 3 directories,");

    r = ramix({"."}, opts("c/we\\ird/deeper"));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, banner(build()) + "ramix: the current directory " + path("c/we\\ird/deeper") +
                         " can't be named on drive C: its folder \"we\\ird\" has a name that DOS can't hold\n");
    EXPECT_EQ(r.status, 1);
}

// A directory the host won't list is said so, once, and the walk goes on;
// an empty one stays quiet. Run as an unprivileged user, since root reads
// anything.
TEST_P(HostSafety, DirectoriesTheHostWontListAreReported) {
    if (::geteuid() != 0 && ::access("/", W_OK) == 0) GTEST_SKIP() << "can't tell refusals here";
    mkdir("c/locked/inner");
    file("c/locked/inner/hidden.txt");
    file("c/open/a.txt", 10);
    mkdir("c/empty");
    chmod("c/locked", 0);
    ::chmod(path("").c_str(), 0755);
    Options o = opts();
    o.uid = 65534;
    for (const Args& args : {Args{"/T", "C:\\"}, Args{"/A", "C:\\"}}) {
        SCOPED_TRACE(joined(args));
        Result r = ramix(args, o);
        EXPECT_EQ(r.err, banner(build()) + "ramix: could not read directory: C:\\locked: Permission denied\n");
        EXPECT_EQ(r.status, 2);
        if (args[0] == "/T") {
            EXPECT_NE(r.out.find("contains 1 files in 4 directories"), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.out, "C:\\open\\a.txt\n");
        }
    }
}

// While the program walks a tree spelled in lower case (so that every
// component is looked up without regard to case), a subdirectory and a
// link to a folder outside the drive swap places over and over. No run
// may list anything of the outside folder. (A lookup that checks each
// component and then opens the whole path again did so in about one run
// of twenty.)
TEST_P(HostSafety, DirectorySwappedForALinkNeverLeadsOutside) {
    for (int d = 0; d < 4; ++d) {
        std::string dir = "c/r/sub/d" + std::to_string(d);
        mkdir(dir);
        for (int f = 0; f < 5; ++f) file(dir + "/f" + std::to_string(f));
    }
    file("c/r/sub/top.txt");
    // The outside folder has the same subdirectories, so that a path
    // resolved on one side and opened on the other would find them.
    for (int d = 0; d < 4; ++d) file("outside/d" + std::to_string(d) + "/secret" + std::to_string(d) + ".txt");
    symlink(path("outside"), "c/r/lnk");

    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::string a = path("c/r/sub"), b = path("c/r/lnk");
    std::thread swapper([&] {
        while (!stop) {
            if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
        }
    });
    Options o{{{"RAMIX_DRIVES", "R=" + path("c")}}, path(""), ""};
    int runs = 0, leaks = 0, listed = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (runs < 400 && std::chrono::steady_clock::now() < deadline) {
        Result r = ramix({"R:\\r", "/A", "/H"}, o);
        ++runs;
        if (r.out.find("secret") != std::string::npos || r.out.find("SECRET") != std::string::npos) {
            ++leaks;
            ADD_FAILURE() << "run " << runs << " listed outside the drive:\n" << r.out;
        }
        if (r.out.find("top.txt") != std::string::npos) ++listed;
        if (leaks > 3) break;
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(leaks, 0) << "in " << runs << " runs";
    EXPECT_GT(swaps.load(), runs) << "the swaps must really race with the walks";
    EXPECT_GT(listed, 0) << "some runs should have found the subdirectory";
}

INSTANTIATE_TEST_SUITE_P(Builds, HostSafety, ::testing::ValuesIn(kBuilds), buildname);

}  // namespace
}  // namespace cli
