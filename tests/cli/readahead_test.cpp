// The read-ahead of directories (RAMIX_THREADS=1 turns it off) changes nothing the
// program shows or does: the same listings, totals and removals with it as
// without it, on a tree large enough that it reads far ahead, and whatever
// the program itself changes while it walks.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/harness.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

class ReadAhead : public BuildTree {
protected:
    // n x n directories (12 x 12 unless asked) of 6 files, some hidden or read-only, a pair
    // that clashes in case, a link, and a directory of its own hidden.
    void maketree(const std::string& top, int n = 12) {
        for (int a = 0; a < n; ++a) {
            for (int b = 0; b < n; ++b) {
                std::string dir = top + "/D" + std::to_string(a) + "/s" + std::to_string(b);
                mkdir(dir);
                for (int f = 0; f < 6; ++f) file(dir + "/f" + std::to_string(f) + ".txt", static_cast<std::size_t>(a * b + f));
            }
        }
        if (n < 10) return;
        file(top + "/D3/s3/clash.txt");
        file(top + "/D3/s3/CLASH.TXT");
        dosattrib(top + "/D5/s1/f2.txt", "0x22");
        dosattrib(top + "/D7", "0x12");
        symlink(path(top + "/D1"), top + "/D2/link");
        chmod(top + "/D9/s9/f0.txt", 0444);
    }
    Options opts(bool ahead) const {
        Options o = drives("C");
        o.env.emplace_back("RAMIX_THREADS", ahead ? "8" : "1");
        return o;
    }
};

TEST_P(ReadAhead, ListingsAndTotalsAreTheSame) {
    maketree("c/T");
    for (const Args& args : {Args{"/A", "/I", "/H", "C:\\T"}, Args{"/T", "C:\\T"}, Args{"/DIR", "/H", "C:\\T"},
                             Args{"/A", "C:\\T\\*.TXT"}, Args{"C:\\T", "C:\\X", "/CALL", "$s $b", "/BAT"}}) {
        SCOPED_TRACE(joined(args));
        Result plain = ramix(args, opts(false));
        Result ahead = ramix(args, opts(true));
        EXPECT_EQ(ahead.out, plain.out);
        EXPECT_EQ(ahead.err, plain.err);
        EXPECT_EQ(ahead.status, plain.status);
        EXPECT_FALSE(plain.out.empty());
    }
}

// A delete removes the same, says the same and leaves the same, and
// macros that make and remove files in the tree being walked see their
// own changes with read-ahead as without it.
TEST_P(ReadAhead, CommandsThatChangeTheTreeDoTheSame) {
    maketree("c/P");
    maketree("c/Q");
    Result plain = ramix({"/D", "/YES", "C:\\P"}, opts(false));
    Result ahead = ramix({"/D", "/YES", "C:\\Q"}, opts(true));
    EXPECT_EQ(ahead.status, plain.status);
    std::string expected = plain.out;
    for (std::size_t at = 0; (at = expected.find("C:\\P", at)) != std::string::npos; at += 4) expected[at + 3] = 'Q';
    EXPECT_EQ(ahead.out, expected);
    EXPECT_EQ(below("c/Q"), below("c/P"));

    maketree("c/M", 5);  // a command line a file: a smaller tree
    maketree("c/N", 5);
    const Args macro = {"/BEFORE", "md $s\\NEW", "/CALL", "del $s", "/AFTER", "echo $s", "/QUIET"};
    Args first{"C:\\M"}, second{"C:\\N"};
    first.insert(first.end(), macro.begin(), macro.end());
    second.insert(second.end(), macro.begin(), macro.end());
    plain = ramix(first, opts(false));
    ahead = ramix(second, opts(true));
    expected = plain.out;
    for (std::size_t at = 0; (at = expected.find("C:\\M", at)) != std::string::npos; at += 4) expected[at + 3] = 'N';
    EXPECT_EQ(ahead.out, expected);
    EXPECT_EQ(below("c/N"), below("c/M"));
}

// A copy changes its destination while it walks its source, and with /U
// the source's archive bits as well: with read-ahead it copies the same
// files, says the same and leaves the same, a first time, a second time
// (nothing left to copy), and under /DATE once some sources are newer.
TEST_P(ReadAhead, CopiesDoTheSame) {
    maketree("c/S1");
    maketree("c/S2");
    auto same = [&](const Args& args) {
        SCOPED_TRACE(joined(args));
        auto in = [&](const char* side) {
            Args a;
            for (const std::string& arg : args)
                a.push_back(arg == "SRC"   ? std::string("C:\\S") + side
                            : arg == "DST" ? std::string("C:\\D") + side
                                           : arg);
            return a;
        };
        Result plain = ramix(in("1"), opts(false));
        Result ahead = ramix(in("2"), opts(true));
        std::string expected = plain.out;
        for (const char* from : {"C:\\S", "C:\\D"})
            for (std::size_t at = 0; (at = expected.find(std::string(from) + "1", at)) != std::string::npos; at += 5)
                expected[at + 4] = '2';
        EXPECT_EQ(ahead.out, expected);
        EXPECT_EQ(ahead.err, plain.err);
        EXPECT_EQ(ahead.status, plain.status);
        EXPECT_EQ(below("c/D2"), below("c/D1"));
        return plain.out;
    };
    EXPECT_NE(same({"/C", "/U", "SRC", "DST"}), "");
    EXPECT_EQ(same({"/C", "/U", "SRC", "DST"}).find("Copying"), std::string::npos);
    for (const char* side : {"1", "2"})
        for (const char* f : {"/D4/s2/f1.txt", "/D8/s0/f5.txt"}) setmtime(std::string("c/S") + side + f, 2000000000);
    EXPECT_NE(same({"/C", "/DATE", "SRC", "DST"}).find("Copying"), std::string::npos);
}

// Ctrl-Break in the middle of a walk that reads ahead, while it waits on a
// full pipe: the start of the listing, the message, status 1.
TEST_P(ReadAhead, CtrlBreakEndsTheWalkInOrder) {
    maketree("c/T", 20);  // more listing than a pipe holds
    Options o = opts(true);
    o.breakfull = true;
    Result r = ramix({"/A", "/I", "C:\\T"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, banner(build()) + "ramix: interrupted via Ctrl-Break\n");
    ASSERT_FALSE(r.out.empty());
    Result whole = ramix({"/A", "/I", "C:\\T"}, opts(false));
    EXPECT_LT(r.out.size(), whole.out.size());
    EXPECT_EQ(whole.out.compare(0, r.out.size(), r.out), 0) << "a whole prefix of the listing";
}

// RAMIX_THREADS is "auto" or a number from 0 to 256; anything else ends the
// run after the banner, before anything is listed, as a bad drive map does.
// The interpreter, which a run with a good setting starts, doesn't refuse.
TEST_P(ReadAhead, ThreadSettingsThatArentNumbersEndTheRun) {
    file("c/T/A.TXT", 3);
    auto with = [this](const std::string& threads) {
        Options o = drives("C");
        o.env.emplace_back("RAMIX_THREADS", threads);
        return o;
    };
    for (const char* good : {"0", "1", "8", "256", "0256", "auto"}) {
        SCOPED_TRACE(good);
        Result r = ramix({"/A", "C:\\T"}, with(good));
        EXPECT_EQ(r.out, "C:\\T\\A.TXT\n");
        EXPECT_EQ(r.err, banner(build()));
        EXPECT_EQ(r.status, 0);
    }
    for (const std::string bad : {"", "257", "-1", "+4", " 4", "4 ", "4x", "0x10", "AUTO", "99999999999999999999",
                                  "\x1b[2J"}) {
        SCOPED_TRACE(bad);
        Result r = ramix({"/A", "C:\\T"}, with(bad));
        std::string quoted = bad == "\x1b[2J" ? "\\x1b[2J" : bad;
        EXPECT_EQ(r.err, banner(build()) + "ramix: RAMIX_THREADS: \"" + quoted +
                             "\" is not \"auto\" or a number from 0 to 256\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
    }
    Result shell = runexe(binpath("cmd.exe"), {"/C", "type", "C:\\T\\A.TXT"}, with("lots"));
    EXPECT_EQ(shell.out, "xxx");
    EXPECT_EQ(shell.err, "");
    EXPECT_EQ(shell.status, 0);
}

// The walk takes the listings the building of the tree read, within the
// budget RAMIX_KEEP_MIB sets: a file that another program hides while the
// question waits (its folder's stamps stay) is still copied, as it was
// listed then; with 0 nothing is kept, its folder is read again and the
// file is left out. Without the read-ahead, so that only what is kept can
// serve. Anything but a number of MiB from 0 to 4096 ends the run.
TEST_P(ReadAhead, KeptListingsFollowTheirBudget) {
    file("c/SRC/A", 1);
    file("c/SRC/SUB/F", 3);
    if (!dosattrib("c/SRC/SUB/F", "0x0")) GTEST_SKIP() << "no extended attributes here";
    mkdir("d");
    auto with = [this](const char* mib) {
        Options o = drives("CD");
        o.env.emplace_back("RAMIX_THREADS", "1");
        if (mib != nullptr) o.env.emplace_back("RAMIX_KEEP_MIB", mib);
        return o;
    };
    const std::string head = "Creating directory: D:\\DST\nCopy file C:\\SRC\\A? (Y/N/A/Q): ALL\n"
                             "Copying C:\\SRC\\A to D:\\DST\\A\nCreating directory: D:\\DST\\SUB\n";
    for (const char* mib : {static_cast<const char*>(nullptr), "64", "1", "0"}) {
        SCOPED_TRACE(mib == nullptr ? "unset" : mib);
        bool kept = mib == nullptr || std::string(mib) != "0";
        Options o = with(mib);
        o.inputafter = "Copy file C:\\SRC\\A? (Y/N/A/Q): ";
        o.input = "a\n";
        o.whenshown = [this](int) { ASSERT_TRUE(dosattrib("c/SRC/SUB/F", "0x2")); };
        Result r = ramix({"/C", "/Q", "C:\\SRC", "D:\\DST"}, o);
        EXPECT_EQ(r.out, head + (kept ? "Copying C:\\SRC\\SUB\\F to D:\\DST\\SUB\\F\n" : ""));
        EXPECT_EQ(r.err, banner(build()));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(fs::exists(path("d/DST/SUB/F")), kept);
        fs::remove_all(path("d/DST"));
        ASSERT_TRUE(dosattrib("c/SRC/SUB/F", "0x0"));
    }
    for (const char* good : {"4096", "0064"}) {
        SCOPED_TRACE(good);
        Result r = ramix({"/A", "C:\\SRC"}, with(good));
        EXPECT_EQ(r.out, "C:\\SRC\\A\nC:\\SRC\\SUB\\F\n");
        EXPECT_EQ(r.err, banner(build()));
        EXPECT_EQ(r.status, 0);
    }
    for (const char* bad : {"", "4097", "-1", "+4", "64 ", "64M", "1.5", "99999999999999999999"}) {
        SCOPED_TRACE(bad);
        Result r = ramix({"/A", "C:\\SRC"}, with(bad));
        EXPECT_EQ(r.err, banner(build()) + "ramix: RAMIX_KEEP_MIB: \"" + bad + "\" is not a number from 0 to 4096\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
    }
}

// A run starts the read-ahead's workers once, when its walk first wants
// them, and the threads that free removed files as files come to them:
// never again for what the run changes as it goes (each directory a copy
// makes, each file a delete removes). Counted under strace, which slows
// every call, beyond the same run with RAMIX_THREADS=1, which starts none
// of the program's.
TEST_P(ReadAhead, ARunStartsItsThreadsOnce) {
    const std::string strace = hostprogram("strace");
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";
    maketree("c/T", 9);  // none the delete must leave
    constexpr int kWorkers = 8, kFreeing = 8;  // with RAMIX_THREADS=8
#if defined(__SANITIZE_THREAD__)
    constexpr int kSanitizer = 1;  // ThreadSanitizer's own, started beside the first other thread
#else
    constexpr int kSanitizer = 0;
#endif
    struct Case {
        Args args;
        int most;  // threads beyond the one-thread run's
    };
    const Case cases[] = {
        {{"/A", "/H", "C:\\T"}, kWorkers},
        {{"/T", "C:\\T"}, kWorkers},
        {{"/C", "/QUIET", "C:\\T", "D:\\T"}, kWorkers},
        {{"/D", "/YES", "D:\\T"}, kWorkers + kFreeing},
    };
    // The threads one run starts, as the system counts them.
    auto started = [&](const Args& args, const char* threads) {
        Options o = drives("CD");
        o.env.emplace_back("RAMIX_THREADS", threads);
        // The leak check at exit traces the process itself, which a traced
        // process can't be.
        const char* asan = std::getenv("ASAN_OPTIONS");
        o.env.emplace_back("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":detect_leaks=0");
        o.timeout = 120;
        const std::string trace = path("trace");
        Args traced{"-f", "-qq", "-e", "trace=clone,clone3", "-o", trace, binpath(build())};
        traced.insert(traced.end(), args.begin(), args.end());
        Result r = runexe(strace, traced, o);
        EXPECT_EQ(r.status, 0) << r.err;
        int count = 0;
        for (const std::string& line : lines(readfile(trace)))
            if (line.find(" clone(") != std::string::npos || line.find(" clone3(") != std::string::npos) ++count;
        return count;
    };
    mkdir("d");
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        // Each run finds no copy made yet, and a tree to delete.
        auto fresh = [&] {
            fs::remove_all(path("d/T"));
            if (c.args[0] == "/D") fs::copy(path("c/T"), path("d/T"), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        };
        fresh();
        int alone = started(c.args, "1");
        fresh();
        int with = started(c.args, "8");
        EXPECT_LE(with - alone, c.most + kSanitizer);
        EXPECT_GT(with - alone, 0) << "no worker started: the count misses them";
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, ReadAhead, ::testing::ValuesIn(kBuilds), buildname);

}  // namespace
}  // namespace cli
