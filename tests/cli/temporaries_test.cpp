// The names new content is written under before it takes its own
// ("~RM" + pid + "." + attempt, in base 36): never shown or counted by any
// command, and removed by the next run that lists their directory once the
// run that made them is gone, while a run that lives keeps its own.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/harness.h"

namespace cli {
namespace {

// The name of the temporary form for pid, attempt 0.
std::string temporary_of(pid_t pid) {
    const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string name = "~RM00000.000";
    auto v = static_cast<unsigned long>(pid);
    for (int i = 7; i >= 3; --i, v /= 36) name[static_cast<std::size_t>(i)] = digits[v % 36];
    return name;
}

// A process that has ended and been waited for: its pid names no run.
pid_t ended_pid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

class Temporaries : public BuildTree {
protected:
    void SetUp() override {
        BuildTree::SetUp();
        live_ = ::fork();
        if (live_ == 0) {
            ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        stale_ = temporary_of(ended_pid());
        alive_ = temporary_of(live_);
    }
    void TearDown() override {
        ::kill(live_, SIGKILL);
        int status = 0;
        ::waitpid(live_, &status, 0);
        BuildTree::TearDown();
    }
    // The tree every case starts from: C:\T with a file and a folder, and
    // (with temporaries) a stale and a live temporary in each.
    void maketree(bool temporaries) {
        std::filesystem::remove_all(path("c"));
        write("c/T/F.TXT", "data");
        write("c/T/SUB/G.TXT", "more");
        if (!temporaries) return;
        for (const char* dir : {"c/T/", "c/T/SUB/"}) {
            write(std::string(dir) + stale_, "a copy cut short");
            write(std::string(dir) + alive_, "being written");
        }
    }
    pid_t live_ = -1;
    std::string stale_, alive_;
};

// Every command says exactly what it says of the same tree without the
// temporaries, read ahead or not, also where one is named; after one that
// lists the folders, the stale ones are gone and the live one stays.
TEST_P(Temporaries, NeverShownOrCountedAndStaleOnesGo) {
    const struct {
        Args args;
        bool lists;
    } commands[] = {
        {{"C:\\T"}, true},
        {{"/A", "/H", "/DIR", "C:\\T"}, true},
        {{"/T", "C:\\T"}, true},
        {{"/C", "C:\\T", "C:\\D"}, true},
        {{"/A", "C:\\T\\" + alive_}, false},
        {{"/D", "/YES", "C:\\T\\" + stale_}, false},
    };
    for (const auto& c : commands) {
        for (const char* threads : {"1", "4"}) {
            SCOPED_TRACE(joined(c.args) + " RAMIX_THREADS=" + threads);
            Options o = drives("C");
            o.env.emplace_back("RAMIX_THREADS", threads);
            maketree(false);
            Result plain = ramix(c.args, o);
            maketree(true);
            Result r = ramix(c.args, o);
            EXPECT_EQ(r.out, plain.out);
            EXPECT_EQ(r.err, plain.err);
            EXPECT_EQ(r.status, plain.status);
            for (const char* dir : {"c/T/", "c/T/SUB/"}) {
                EXPECT_EQ(exists(dir + stale_), !c.lists) << dir;
                EXPECT_EQ(content(dir + alive_), "being written") << dir;
            }
            EXPECT_FALSE(exists("c/D/" + stale_));
            EXPECT_FALSE(exists("c/D/" + alive_));
        }
    }
}

// A folder that holds only a stale temporary is empty to /D, and goes; one
// that holds a live run's temporary is not, as with any other entry.
TEST_P(Temporaries, DeleteRemovesAFolderOfStaleOnesOnly) {
    write("c/T/STALE/" + stale_, "x");
    write("c/T/LIVE/" + alive_, "x");
    Result r = ramix({"/D", "/YES", "C:\\T"}, drives("C"));
    EXPECT_EQ(r.out, joined({"Deleting directory: C:\\T\\STALE", "Deleting directory: C:\\T\\LIVE",
                             "Deleting directory: C:\\T"}));
    EXPECT_EQ(r.err, banner(build()) + "Could not delete directory: C:\\T\\LIVE (not empty)\n" +
                         "Could not delete directory: C:\\T (not empty)\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(below("c/T"), (std::vector<std::string>{"LIVE/", "LIVE/" + alive_}));
}

// A copy over older files, as a later run makes it after one was killed:
// the copies take their names and leave no temporary of their own.
TEST_P(Temporaries, ACopyLeavesNoneOfItsOwn) {
    write("c/S/A.TXT", "new", 2000000000);
    write("c/D/A.TXT", "old", 1000000000);
    write("c/D/" + stale_, "half");
    Result r = ramix({"/C", "/O", "C:\\S", "C:\\D"}, drives("C"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(below("c/D"), (std::vector<std::string>{"A.TXT"}));
    EXPECT_EQ(content("c/D/A.TXT"), "new");
}

INSTANTIATE_TEST_SUITE_P(Builds, Temporaries, ::testing::ValuesIn(kBuilds), buildname);

}  // namespace
}  // namespace cli
