// The archive command run inside the test's own process, so that what it
// leaves behind can be seen: each command line started inside its
// directory, and the current directory and drive afterwards, also when
// Ctrl-Break ends the run. The interpreter is a script that notes where it
// was started and with what.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ramix/archive.h"
#include "ramix/globals.h"
#include "ramix/report.h"
#include "support/host_tree.h"
#include "sys/sys.h"

namespace {

using testsupport::DriveTest;
namespace sys = ramix::sys;

class ArchiveSteps : public DriveTest {
protected:
    void SetUp() override {
        DriveTest::SetUp();
        const char* comspec = std::getenv("COMSPEC");
        if (comspec != nullptr) saved_comspec_ = comspec;
        saved_verbose_ = ramix::verbose;
        saved_fncount_ = ramix::fncount;
        tree.mkdir("c/WORK");
        tree.mkdir("d/DATA");
        for (const char* top : {"c/SRC", "d/SRC"}) tree.write(std::string(top) + "/SUB/x.txt", "x\n");
        map("C=" + tree.path("c") + ":\\WORK;D=" + tree.path("d") + ":\\DATA");
    }
    void TearDown() override {
        set_env("COMSPEC", saved_comspec_ ? saved_comspec_->c_str() : nullptr);
        ramix::verbose = saved_verbose_;
        ramix::fncount = saved_fncount_;
        ramix::infnam[0] = ramix::rawoutfnam[0] = '\0';
        ramix::inlen = 0;
        DriveTest::TearDown();
    }

    // The interpreter: one line "host directory|command line" a start, then
    // whatever more the test asks of it.
    void interpreter(const std::string& more = "") {
        tree.write("bin/interp", "#!/bin/sh\necho \"$(pwd)|$2\" >> " + tree.path("log") + "\n" + more, 0755);
        set_env("COMSPEC", tree.path("bin/interp").c_str());
    }
    std::vector<std::string> log() const {
        std::ifstream in(tree.path("log"));
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    static void arguments(const char* source, const char* name) {
        std::snprintf(ramix::infnam, sizeof ramix::infnam, "%s", source);
        ramix::inlen = static_cast<std::int16_t>(std::strlen(ramix::infnam));
        std::snprintf(ramix::rawoutfnam, sizeof ramix::rawoutfnam, "%s", name);
        std::snprintf(ramix::inwildcard, sizeof ramix::inwildcard, "*.*");
        ramix::fncount = 2;
        ramix::verbose = 0;
    }
    static std::string dir(int drive) {
        char buffer[sys::kDirBufferSize];
        return sys::getdir(drive, buffer) == 0 ? buffer : "error";
    }

private:
    std::optional<std::string> saved_comspec_;
    std::int16_t saved_verbose_ = 1;
    std::int16_t saved_fncount_ = 0;
};

// Every command line runs inside its directory; afterwards the current
// drive and its directory are those at the start, for a tree on the
// current drive and for one on another drive.
TEST_F(ArchiveSteps, EachStepRunsInItsDirectoryAndPutsTheCurrentOnesBack) {
    for (const char* drive : {"C", "D"}) {
        SCOPED_TRACE(drive);
        std::remove(tree.path("log").c_str());
        interpreter();
        std::string top = std::string(drive) + ":\\SRC\\";
        arguments(top.c_str(), "ALL.ARC");
        ramix::tarchive();
        // The program keeps its tree to the end of the run; so does the test.
        static auto* trees = new std::vector<ramix::dirnode*>;
        trees->push_back(ramix::treeroot);
        std::string host = tree.path(drive[0] == 'C' ? "c/SRC" : "d/SRC");
        EXPECT_EQ(log(), (std::vector<std::string>{host + "/SUB|arc a ..\\SUB.ARC *.* *.arc",
                                                   host + "|arc a ALL.ARC *.* *.arc"}));
        EXPECT_EQ(sys::curdrive(), 3);
        EXPECT_EQ(dir(3), "C:\\WORK");
        EXPECT_EQ(host_cwd(), tree.path("c/WORK"));
    }
}

// Where the run ends.
void sayhere() {
    char buffer[64];
    std::string now = sys::getcwd(buffer, sizeof buffer) ? buffer : "nowhere";
    for (char& c : now)
        if (c == '\\') c = '/';
    std::fprintf(stderr, "ended in %s\n", now.c_str());
}

// Ctrl-Break while the archiver runs ends the run as interrupted, once the
// current directory and drive are back: the run ends in C:\WORK, not in
// the tree on D:, and no later directory is started.
TEST_F(ArchiveSteps, CtrlBreakEndsTheRunAfterTheCurrentOnesAreBack) {
    interpreter("kill -INT $PPID\n");
    arguments("D:\\SRC\\", "ALL.ARC");
    EXPECT_EXIT(
        {
            sys::onbreak(ramix::inthndlr, ramix::breakline);
            std::atexit(sayhere);
            ramix::tarchive();
        },
        ::testing::ExitedWithCode(1), "ramix: interrupted via Ctrl-Break\nended in C:/WORK\n");
    EXPECT_EQ(log(), std::vector<std::string>{tree.path("d/SRC") + "/SUB|arc a ..\\SUB.ARC *.* *.arc"});
}

}  // namespace
