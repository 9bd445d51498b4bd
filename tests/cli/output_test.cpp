// Standard output that can't take the listing as it comes: a pipe that
// its reader leaves full while Ctrl-Break comes, a full disk, a reader
// that goes away, for every command.
#include <signal.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cli/harness.h"
#include "unit/support/proc_watch.h"
#include "unit/support/test_data.h"

namespace cli {
namespace {

using testsupport::pattern;

// BIG holds 50 directories of 100 files; its detail listing is some 400K,
// several times what a pipe holds.
class Output : public BuildTree {
protected:
    void SetUp() override {
        BuildTree::SetUp();
        for (int d = 0; d < 50; ++d)
            for (int f = 0; f < 100; ++f) file("c/BIG/D" + std::to_string(d) + "/FILE" + std::to_string(f));
        file("c/SMALL/ONE.TXT", 10);
    }
    Options opts() const { return drives("C"); }
    // A file without user.DOSATTRIB has the archive bit.
    bool archivebit(const std::string& rel) const {
        char value[64] = {};
        ssize_t n = ::lgetxattr(path(rel).c_str(), "user.DOSATTRIB", value, sizeof value - 1);
        return n < 0 || (std::strtoul(value, nullptr, 16) & 0x20) != 0;
    }

    const Args big_ = {"/A", "/I", "C:\\BIG"};
};

// Ctrl-Break while the program waits to write to a full pipe ends the run
// there, since nobody may ever read it: what the pipe took is the start of
// the listing, nothing is written after it, and the message comes last.
// The break comes once the program waits for the pipe; where the walk
// stands then, and which thread takes the signal, vary, so the run is
// repeated; each run takes well under a second.
TEST_P(Output, CtrlBreakWhileThePipeIsFull) {
    Result whole = ramix(big_, opts());
    ASSERT_EQ(whole.status, 0);
    ASSERT_GT(whole.out.size(), 300000u);

    constexpr int kRuns = 8;
    const auto budget = std::chrono::seconds(20);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRuns && std::chrono::steady_clock::now() - start < budget; ++i) {
        SCOPED_TRACE("run " + std::to_string(i + 1));
        Options o = opts();
        o.breakfull = true;
        o.timeout = 10;
        Result r = ramix(big_, o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, banner(build()) + "ramix: interrupted via Ctrl-Break\n");
        ASSERT_FALSE(r.out.empty());
        EXPECT_LT(r.out.size(), whole.out.size());
        EXPECT_EQ(whole.out.compare(0, r.out.size(), r.out), 0) << "not the start of the listing";
        if (HasFailure()) break;
    }
}

// Output that can't be written fails the run with the reason, whether the
// first failed write comes in the middle of the walk or at its end.
TEST_P(Output, FullDiskIsReported) {
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    const std::string message =
        "ramix: could not write standard output: " + std::string(std::strerror(ENOSPC)) + "\n";
    for (const Args& args : {big_, Args{"/T", "C:\\BIG"}, Args{"C:\\SMALL"}, Args{"/I", "C:\\SMALL"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        Options o = opts();
        o.outfile = "/dev/full";
        Result r = ramix(args, o);
        EXPECT_EQ(r.err, banner(build()) + message);
        EXPECT_EQ(r.status, 1);
    }
}

// A run that writes nothing to standard output has nothing to report
// about it, wherever it points.
TEST_P(Output, NothingWrittenNothingReported) {
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    mkdir("c/EMPTY");
    Options o = opts();
    o.outfile = "/dev/full";
    Result r = ramix({"/A", "C:\\EMPTY"}, o);
    EXPECT_EQ(r.err, banner(build()));
    EXPECT_EQ(r.status, 0);
}

// A reader that closes the pipe half way through the listing ends the run
// quietly with status 1, whatever the pipe signal stood at when the
// program was started.
TEST_P(Output, ClosedPipeEndsQuietly) {
    Result whole = ramix(big_, opts());
    for (bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "pipe signal ignored" : "pipe signal at its default");
        Options o = opts();
        o.closeafter = 100;
        o.ignorepipesignal = ignored;
        Result r = ramix(big_, o);
        EXPECT_EQ(r.out, whole.out.substr(0, 100));
        EXPECT_EQ(r.err, banner(build()));
        EXPECT_EQ(r.status, 1);
    }
}

// Every command ends alike when its reader has gone: quietly, status 1,
// also the macros and the archiver, whose output the program doesn't
// write itself; neither starts once the reader is gone.
TEST_P(Output, ClosedPipeEndsEveryCommandAlike) {
    file("c/SMALL/TWO.TXT", 20);
    const struct {
        const char* what;
        Args args;
    } cases[] = {
        {"display", big_},
        {"totals", {"/T", "C:\\BIG"}},
        {"macro", {"/CALL", "echo $f >> C:\\RAN.TXT", "C:\\SMALL"}},
        {"archive", {"/ARC", "C:\\SMALL", "ALL.ARC"}},
        {"copy", {"/C", "/U", "C:\\BIG", "C:\\COPY"}},
        {"delete", {"/D", "/YES", "C:\\BIG"}},  // last: it takes BIG away
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Options o = opts();
        o.noreader = true;
        Result r = ramix(c.args, o);
        EXPECT_EQ(r.err, banner(build()));
        EXPECT_EQ(r.status, 1);
    }
    EXPECT_FALSE(exists("c/RAN.TXT")) << "a macro ran";
    EXPECT_FALSE(exists("c/SMALL/ALL.ARC")) << "the archiver ran";
}

// A copy ended by a closed pipe ends between two files: every file it
// copied is whole, and /U has cleared the archive bit of exactly those.
TEST_P(Output, ClosedPipeEndsACopyBetweenFiles) {
    constexpr int kFiles = 400;
    for (int i = 0; i < kFiles; ++i) write("c/SRC/F" + std::to_string(i), pattern(1000 + i));
    if (!dosattrib("c/SRC/F0", "0x20")) GTEST_SKIP() << "no extended attributes here";
    Options o = opts();
    o.closeafter = 1000;  // the lines of some 30 files
    Result r = ramix({"/C", "/U", "C:\\SRC", "C:\\DST"}, o);
    EXPECT_EQ(r.err, banner(build()));
    EXPECT_EQ(r.status, 1);
    int copied = 0;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "F" + std::to_string(i);
        SCOPED_TRACE(name);
        bool there = exists("c/DST/" + name);
        if (there) {
            ++copied;
            EXPECT_EQ(content("c/DST/" + name), pattern(1000 + i));
        }
        EXPECT_EQ(archivebit("c/SRC/" + name), !there);
    }
    EXPECT_GT(copied, 0);
    EXPECT_LT(copied, kFiles) << "the run did not end early";
}

// A delete killed half way (kill -9), its output a file: every file it
// removed has its "Deleting file" line there, since each line goes out
// before the removal it announces. The kill comes once a file the output
// names is gone.
TEST_P(Output, KilledDeleteHasLoggedEveryFileItRemoved) {
    const std::string log = path("log.txt");
    auto hostpath = [this](std::string dos) {
        for (char& c : dos)
            if (c == '\\') c = '/';
        return path("c/" + dos.substr(3));
    };
    const std::string prefix = "Deleting file: ";
    Options o = opts();
    o.outfile = log;
    o.writtenbytes = 1;
    o.whenwritten = [&](int pid) {
        testsupport::wait_until([&] {
            std::vector<std::string> told = lines(readfile(log));
            return !told.empty() && told[0].rfind(prefix, 0) == 0 && ::access(hostpath(told[0].substr(prefix.size())).c_str(), F_OK) != 0;
        });
        ::kill(pid, SIGKILL);
    };
    Result r = ramix({"/D", "/YES", "C:\\BIG"}, o);
    EXPECT_EQ(r.status, 128 + SIGKILL);

    std::set<std::string> told;
    for (const std::string& line : lines(readfile(log)))
        if (line.rfind(prefix, 0) == 0) told.insert(line.substr(prefix.size()));
    std::size_t gone = 0;
    for (int d = 0; d < 50; ++d)
        for (int f = 0; f < 100; ++f) {
            const std::string name = "C:\\BIG\\D" + std::to_string(d) + "\\FILE" + std::to_string(f);
            if (exists("c/BIG/D" + std::to_string(d) + "/FILE" + std::to_string(f))) continue;
            ++gone;
            EXPECT_EQ(told.count(name), 1u) << name << " removed without its line";
        }
    EXPECT_GT(gone, 0u);
    EXPECT_LT(gone, 5000u) << "not killed half way";
    // Told but not yet removed: at most the one under way.
    EXPECT_LE(told.size(), gone + 1);
}

INSTANTIATE_TEST_SUITE_P(Builds, Output, ::testing::ValuesIn(kBuilds), buildname);

}  // namespace
}  // namespace cli
