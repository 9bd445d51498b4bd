// Standard output that can't take the listing as it comes: a pipe that
// its reader leaves full while Ctrl-Break comes, a full disk, a reader
// that goes away.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "cli/harness.h"

namespace cli {
namespace {

using Args = std::vector<std::string>;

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
    Options opts() const { return {{{"RAMIX_DRIVES", "C=" + path("c")}}, path(""), ""}; }

    const Args big_ = {"/A", "/I", "C:\\BIG"};
};

// Ctrl-Break while the program waits to write to a full pipe breaks off
// that write; what it had buffered must still arrive, so the output is
// whole lines of the listing and the message comes last. Whether the
// signal lands inside the write is a matter of timing, so the run is
// repeated; each run waits for the pipe to fill and takes well under a
// second.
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
        o.breakfull = 200;
        o.timeout = 10;
        Result r = ramix(big_, o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, banner(build()) + "ramix: interrupted via Ctrl-Break\n");
        ASSERT_FALSE(r.out.empty());
        EXPECT_EQ(r.out.back(), '\n') << r.out.size() << " bytes, ending in: " << r.out.substr(r.out.size() - 40);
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

// A reader that closes the pipe ends the run quietly: by the pipe signal,
// as any program that writes to it; where the signal is ignored, with
// status 1, since the listing did not all arrive.
TEST_P(Output, ClosedPipeEndsQuietly) {
    Result whole = ramix(big_, opts());
    struct Case {
        bool ignored;
        int status;
    } cases[] = {{false, 128 + SIGPIPE}, {true, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ignored ? "pipe signal ignored" : "pipe signal at its default");
        Options o = opts();
        o.closeafter = 100;
        o.ignorepipesignal = c.ignored;
        Result r = ramix(big_, o);
        EXPECT_EQ(r.out, whole.out.substr(0, 100));
        EXPECT_EQ(r.err, banner(build()));
        EXPECT_EQ(r.status, c.status);
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, Output, ::testing::ValuesIn(kBuilds), buildname);

}  // namespace
}  // namespace cli
