// The tree display and the totals report: what each switch prints, the
// detail line of /I, the four report lines and their cluster counts.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/harness.h"

namespace cli {
namespace {

// A path padded with blanks, or cut, to the 50 columns of the detail line.
std::string col50(const std::string& path) {
    std::string s = path.substr(0, 50);
    s.resize(50, ' ');
    return s;
}

// 2024-12-31 23:59:30 UTC; the tests run with TZ=UTC.
constexpr std::time_t kNewYearsEve = 1735689570;
// 1991-03-14 10:22:00 UTC.
constexpr std::time_t kMarch1991 = 668946120;

class Display : public BuildTree {
protected:
    Options opts() const { return drives("C"); }

    // SRC holds two files and the subdirectories ALPHA, BETA (empty) and
    // GAMMA, which has DEEP below it.
    void makesrc() {
        file("c/SRC/A.C", 0, kMarch1991);
        file("c/SRC/B.TXT", 513, kNewYearsEve);
        file("c/SRC/ALPHA/X.C", 512, kMarch1991);
        mkdir("c/SRC/BETA");
        file("c/SRC/GAMMA/DEEP/Y.TXT", 1, kMarch1991);
    }

    std::uint32_t unit() const {
        struct statvfs fs {};
        EXPECT_EQ(::statvfs(root_.c_str(), &fs), 0);
        return static_cast<std::uint32_t>(fs.f_frsize);
    }
};

const std::string kA = col50("C:\\SRC\\A.C") + "        0  03-14-1991 10:22";
const std::string kB = col50("C:\\SRC\\B.TXT") + "      513  12-31-2024 23:59";
const std::string kX = col50("C:\\SRC\\ALPHA\\X.C") + "      512  03-14-1991 10:22";
const std::string kY = col50("C:\\SRC\\GAMMA\\DEEP\\Y.TXT") + "        1  03-14-1991 10:22";

std::vector<std::string> report(const std::string& tree, int files, int dirs, unsigned long bytes,
                                unsigned long clusters, unsigned long unit, unsigned long floppy) {
    char l1[200], l2[100], l3[100], l4[100];
    std::snprintf(l1, sizeof l1, "Tree %s contains %d files in %d directories,", tree.c_str(), files,
                  dirs);
    std::snprintf(l2, sizeof l2, "%lu bytes (%luK)", bytes, bytes >> 10);
    std::snprintf(l3, sizeof l3, "%lu clusters for drive C:  (%luK)", clusters,
                  (clusters * unit) >> 10);
    std::snprintf(l4, sizeof l4, "%lu clusters for floppy drive:  (%luK)", floppy,
                  (floppy * 512) >> 10);
    return {l1, l2, l3, l4};
}

// One row for each combination of the display's switches: a directory's
// line, then its files, then its subdirectories, siblings last found first.
TEST_P(Display, WhatEachSwitchPrints) {
    makesrc();
    std::uint32_t u = unit();
    unsigned long clusters = 1 + 1 + 1;  // B.TXT, X.C, Y.TXT; A.C is empty
    if (u == 512) clusters = 2 + 1 + 1;
    std::vector<std::string> rep = report("C:\\SRC\\*.*", 4, 5, 1026, clusters, u, 2 + 1 + 1);
    auto with = [](std::vector<std::string> lines, const std::vector<std::string>& more) {
        lines.insert(lines.end(), more.begin(), more.end());
        return lines;
    };
    struct Case {
        Args args;
        std::vector<std::string> out;
    } cases[] = {
        {{"C:\\SRC"},
         {"C:\\SRC", "C:\\SRC\\GAMMA", "C:\\SRC\\GAMMA\\DEEP", "C:\\SRC\\BETA", "C:\\SRC\\ALPHA"}},
        {{"C:\\SRC", "/DIR"},
         {"C:\\SRC\t<DIR>", "C:\\SRC\\GAMMA\t<DIR>", "C:\\SRC\\GAMMA\\DEEP\t<DIR>",
          "C:\\SRC\\BETA\t<DIR>", "C:\\SRC\\ALPHA\t<DIR>"}},
        {{"C:\\SRC", "/A"},
         {"C:\\SRC\\A.C", "C:\\SRC\\B.TXT", "C:\\SRC\\GAMMA\\DEEP\\Y.TXT", "C:\\SRC\\ALPHA\\X.C"}},
        {{"C:\\SRC/A/DIR"},
         {"C:\\SRC\t<DIR>", "C:\\SRC\\A.C", "C:\\SRC\\B.TXT", "C:\\SRC\\GAMMA\t<DIR>",
          "C:\\SRC\\GAMMA\\DEEP\t<DIR>", "C:\\SRC\\GAMMA\\DEEP\\Y.TXT", "C:\\SRC\\BETA\t<DIR>",
          "C:\\SRC\\ALPHA\t<DIR>", "C:\\SRC\\ALPHA\\X.C"}},
        {{"C:\\SRC", "/I"}, with({kA, kB, kY, kX}, rep)},
        {{"/I", "/DIR", "C:\\SRC"},
         with({"C:\\SRC\t<DIR>", kA, kB, "C:\\SRC\\GAMMA\t<DIR>", "C:\\SRC\\GAMMA\\DEEP\t<DIR>", kY,
               "C:\\SRC\\BETA\t<DIR>", "C:\\SRC\\ALPHA\t<DIR>", kX},
              rep)},
    };
    for (const Case& c : cases) {
        for (const char* quiet : {"", "/QUIET", "/SILENT"}) {
            Args args = c.args;
            if (*quiet) args.push_back(quiet);
            SCOPED_TRACE(::testing::PrintToString(args));
            Result r = ramix(args, opts());
            EXPECT_EQ(r.out, joined(c.out));
            EXPECT_EQ(r.err, banner(build()));
            EXPECT_EQ(r.status, 0);
        }
    }
}

// The totals count what the detail listing counts, and print only the
// report; a wildcard narrows the files and shows in the report's first line.
TEST_P(Display, TotalsReport) {
    makesrc();
    std::uint32_t u = unit();
    Result all = ramix({"/T", "C:\\SRC"}, opts());
    unsigned long clusters = u == 512 ? 4 : 3;
    EXPECT_EQ(all.out, joined(report("C:\\SRC\\*.*", 4, 5, 1026, clusters, u, 4)));
    EXPECT_EQ(all.status, 0);

    Result some = ramix({"/T", "C:\\SRC\\*.C", "/SILENT"}, opts());
    EXPECT_EQ(some.out, joined(report("C:\\SRC\\*.C", 2, 5, 512, 1, u, 1)));
    EXPECT_EQ(some.err, banner(build()));
}

// Files of 0, 512, 513, one unit and one unit and a byte, on the drive's
// real allocation unit; a size of more than eight digits widens its column.
TEST_P(Display, ClustersAndWideSizes) {
    std::uint32_t u = unit();
    file("c/U/A0", 0);
    file("c/U/B512", 512);
    file("c/U/C513", 513);
    file("c/U/D1UNIT", u);
    file("c/U/E1UNIT1", u + 1);
    auto up = [](unsigned long n, unsigned long d) { return (n + d - 1) / d; };
    unsigned long bytes = 0 + 512 + 513 + u + u + 1;
    unsigned long clusters = up(512, u) + up(513, u) + 1 + 2;
    unsigned long floppy = 1 + 2 + up(u, 512) + up(u + 1, 512);
    Result r = ramix({"/T", "C:\\U"}, opts());
    EXPECT_EQ(r.out, joined(report("C:\\U\\*.*", 5, 1, bytes, clusters, u, floppy)));

    file("c/W/BIG", 0);
    ASSERT_EQ(::truncate(path("c/W/BIG").c_str(), 123456789), 0);
    setmtime("c/W/BIG", kNewYearsEve);
    Result w = ramix({"/I", "C:\\W"}, opts());
    ASSERT_FALSE(w.out.empty());
    EXPECT_EQ(lines(w.out)[0], col50("C:\\W\\BIG") + " 123456789  12-31-2024 23:59");
}

// Counts past 16 bits and sizes past 32 bits are reported whole: 40,000
// empty files in 200 folders and one sparse file of 5 GiB, whose bytes and
// both unit counts (and their K) all pass 4 GiB. Its detail line shows
// the whole size too, widening the size column.
TEST_P(Display, LargeTreesAreCountedWhole) {
    constexpr int kFolders = 200, kPerFolder = 200;
    mkdir("c/BIG");
    for (int d = 0; d < kFolders; ++d) {
        std::string dir = path("c/BIG/D" + std::to_string(d));
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0) << dir;
        for (int f = 0; f < kPerFolder; ++f) {
            int fd = ::open((dir + "/F" + std::to_string(f)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
    }
    constexpr unsigned long long kHuge = (5ull << 30) + 1;
    file("c/BIG/HUGE", 0, 0);
    ASSERT_EQ(::truncate(path("c/BIG/HUGE").c_str(), static_cast<off_t>(kHuge)), 0);
    setmtime("c/BIG/HUGE", kNewYearsEve);
    const std::uint32_t u = unit();
    const std::vector<std::string> rep =
        report("C:\\BIG\\*.*", kFolders * kPerFolder + 1, kFolders + 1, kHuge, (kHuge + u - 1) / u, u,
               (kHuge + 511) / 512);

    Result t = ramix({"/T", "C:\\BIG"}, opts());
    EXPECT_EQ(t.out, joined(rep));
    EXPECT_EQ(t.status, 0);

    Result i = ramix({"/I", "C:\\BIG"}, opts());
    std::vector<std::string> got = lines(i.out);
    ASSERT_EQ(got.size(), kFolders * kPerFolder + 1 + rep.size());
    EXPECT_EQ(got[0], col50("C:\\BIG\\HUGE") + " 5368709121  12-31-2024 23:59");
    EXPECT_EQ(std::vector<std::string>(got.end() - 4, got.end()), rep);
    EXPECT_EQ(i.status, 0);
}

// The detail line cuts a path after 50 columns.
TEST_P(Display, DetailLineCutsLongPaths) {
    std::string name = "N234567890123456789012345678901234567890123456";  // 46 characters
    file("c/L/" + name, 7, kMarch1991);
    std::string full = "C:\\L\\" + name;
    ASSERT_GT(full.size(), 50u);
    Result r = ramix({"/I", "C:\\L"}, opts());
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(lines(r.out)[0], full.substr(0, 50) + "        7  03-14-1991 10:22");
}

// Trees with nothing in them: an empty directory, a drive's root; each is
// its root alone.
TEST_P(Display, RootsAlone) {
    mkdir("c/EMPTY");
    struct Case {
        Args args;
        std::vector<std::string> out;
    } cases[] = {
        {{"C:\\EMPTY", "/DIR"}, {"C:\\EMPTY\t<DIR>"}},
        {{"C:\\EMPTY", "/A"}, {}},
        {{"C:\\"}, {"C:\\", "C:\\EMPTY"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Result r = ramix(c.args, opts());
        EXPECT_EQ(r.out, joined(c.out));
        EXPECT_EQ(r.status, 0);
    }
    Result t = ramix({"/T", "C:\\EMPTY"}, opts());
    ASSERT_FALSE(t.out.empty());
    EXPECT_EQ(lines(t.out)[0], "Tree C:\\EMPTY\\*.* contains 0 files in 1 directories,");
    EXPECT_EQ(t.status, 0);
}

// The display wants exactly one path, the totals show the usage otherwise.
TEST_P(Display, NumberOfPaths) {
    mkdir("c/SRC");
    struct Case {
        Args args;
        std::string err;
    } cases[] = {
        {{"/A"}, "ramix: pathname missing for tree display\n"},
        {{"C:\\SRC", "C:\\DST"}, "ramix: incorrect number of pathnames\n"},
        {{"/T"}, usagetext()},
        {{"/T", "C:\\SRC", "C:\\DST"}, usagetext()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Result r = ramix(c.args, opts());
        EXPECT_EQ(r.err, banner(build()) + c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
    }
}

// A directory or file whose path would not fit in 63 characters is left
// out with its subtree, and said so; the rest of the walk goes on.
TEST_P(Display, OverlongPathsAreLeftOutWithAWord) {
    std::string d40(40, 'D');  // C:\T\ + 40 + \ = 46; its pattern fits
    std::string f20(20, 'F');  // 46 + 20 = 66: too long for a file
    mkdir("c/T/" + d40 + "/" + std::string(20, 'S'));  // 46 + 21 = 67: left out
    file("c/T/" + d40 + "/" + f20);
    file("c/T/" + d40 + "/SHORT");
    file("c/T/Z");
    Result r = ramix({"/A", "/DIR", "C:\\T"}, opts());
    std::string dir = "C:\\T\\" + d40;
    EXPECT_EQ(r.out, joined({"C:\\T\t<DIR>", "C:\\T\\Z", dir + "\t<DIR>", dir + "\\SHORT"}));
    EXPECT_NE(r.err.find("ramix: left out, path longer than 63 characters: " + dir + "\\" +
                         std::string(20, 'S') + "\\\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("ramix: left out, path longer than 63 characters: " + dir + "\\" + f20 + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.status, 2);
}

// A drive that isn't ready (one the map doesn't name) holds no tree to
// total: the run says the drive isn't mapped rather than report an empty
// tree.
TEST_P(Display, DriveNotReady) {
    mkdir("c");
    Result r = ramix({"/T", "E:\\"}, opts());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, banner(build()) + "ramix: drive E: is not mapped; RAMIX_DRIVES maps C: to " + path("c") + "\n");
    EXPECT_EQ(r.status, 1);
}

// Ctrl-Break in the middle of a listing, while it waits on a full pipe,
// ends the run there: what the pipe took is the start of the listing, the
// message comes last, status 1.
TEST_P(Display, CtrlBreakEndsTheRunInOrder) {
    for (int d = 0; d < 50; ++d)
        for (int f = 0; f < 100; ++f) file("c/BIG/D" + std::to_string(d) + "/FILE" + std::to_string(f));
    Result whole = ramix({"/A", "C:\\BIG"}, opts());
    Options o = opts();
    o.breakafter = 1;
    Result r = ramix({"/A", "C:\\BIG"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, banner(build()) + "ramix: interrupted via Ctrl-Break\n");
    ASSERT_FALSE(r.out.empty());
    EXPECT_LT(r.out.size(), whole.out.size());
    EXPECT_EQ(whole.out.compare(0, r.out.size(), r.out), 0) << "not the start of the listing";
}

// Ctrl-Break after the walk, while the last of the listing waits to be
// written, still ends the run as interrupted; the last of it is not
// written.
TEST_P(Display, CtrlBreakAfterTheWalk) {
    // 5600 lines of 12 bytes: a full pipe and part of a stdio buffer more.
    // Blocks of a stdio buffer (8 KiB) fill the pipe (64 KiB) to the byte
    // and go on, so the program first waits on the pipe at its last write,
    // after the walk.
    for (int f = 0; f < 5600; ++f) {
        char name[16];
        std::snprintf(name, sizeof name, "c/E/F%05d", f);
        file(name);
    }
    Options o = opts();
    o.breakfull = true;
    Result r = ramix({"/A", "C:\\E"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, banner(build()) + "ramix: interrupted via Ctrl-Break\n");
    const std::string whole = ramix({"/A", "C:\\E"}, opts()).out;
    EXPECT_LT(r.out.size(), whole.size());
    EXPECT_EQ(whole.compare(0, r.out.size(), r.out), 0) << "not the start of the listing";
}

// A directory whose own path fits is in the tree, also where its search
// pattern would not fit: its line and its count stay, only what lies
// below it is left out, and the message names the pattern. C:\T\ and a
// name of 55, 56 or 57 characters and '\' make paths of 61, 62 and 63
// characters; a name of 58 makes 64, which is left out as a path.
TEST_P(Display, DirectoriesAtThePathLimit) {
    const std::string p55(55, 'P'), q56(56, 'Q'), r57(57, 'R'), z58(58, 'Z');
    for (const std::string& name : {p55, q56, r57, z58}) {
        mkdir("c/T/" + name + "/INSIDE");
        file("c/T/" + name + "/F.TXT", 100);
    }
    file("c/T/OK.TXT", 10);
    const std::string t = "C:\\T\\";
    auto pattern = [](const std::string& text) {
        return "ramix: left out, search pattern longer than 63 characters: " + text + "\n";
    };
    // The tree is built before anything is listed, in name order.
    const std::string built = pattern(t + p55 + "\\*.*") + pattern(t + q56 + "\\*.*") +
                              pattern(t + r57 + "\\*.*") +
                              "ramix: left out, path longer than 63 characters: " + t + z58 + "\\\n";
    std::uint32_t u = unit();
    struct Case {
        Args args;
        std::vector<std::string> out;
        std::string err;
    } cases[] = {
        {{"C:\\T"}, {"C:\\T", t + r57, t + q56, t + p55}, built},
        {{"/A", "/DIR", "C:\\T"},
         {"C:\\T\t<DIR>", t + "OK.TXT", t + r57 + "\t<DIR>", t + q56 + "\t<DIR>", t + p55 + "\t<DIR>"},
         built},
        {{"/T", "C:\\T"}, report("C:\\T\\*.*", 1, 4, 10, 1, u, 1), built},
        // A file wildcard of its own is a second search, said so in the
        // walk where it would not fit.
        {{"/A", "C:\\T\\*.TXT"},
         {t + "OK.TXT"},
         built + pattern(t + r57 + "\\*.TXT") + pattern(t + q56 + "\\*.TXT") + pattern(t + p55 + "\\*.TXT")},
    };
    // Z58 alone is left out as an entry, and counted so at the end.
    const std::string closing = "ramix: passed over 1 entry beyond 63 characters\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Result r = ramix(c.args, opts());
        EXPECT_EQ(r.out, joined(c.out));
        EXPECT_EQ(r.err, banner(build()) + c.err + closing);
        EXPECT_EQ(r.status, 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, Display, ::testing::ValuesIn(kBuilds), buildname);

}  // namespace
}  // namespace cli
