// The command interpreter behind system(): the order of the places it is
// looked for in, and how a command line is run and waited for.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/host/entries/fileops.h"
#include "platform/host/entries/freeing.h"
#include "platform/host/process/spawn.h"
#include "platform/host/process/system.h"
#include "platform/host/process/threads.h"
#include "unit/support/host_tree.h"
#include "unit/support/proc_watch.h"
#include "unit/support/tmpfs.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempTree;

// Puts the working directory and the environment variables named back.
class Restore {
public:
    explicit Restore(std::vector<const char*> names) {
        char buffer[PATH_MAX];
        if (::getcwd(buffer, sizeof buffer) != nullptr) cwd_ = buffer;
        for (const char* name : names) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    ~Restore() {
        if (!cwd_.empty()) {
            EXPECT_EQ(::chdir(cwd_.c_str()), 0);
        }
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    std::string cwd_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Each case is a layout of its own: files ('x' executable, 'r' not) and
// directories ('d'), the places the lookup is given, and what it must
// find. "@" stands for the case's folder; the current directory is its
// "cwd", which holds both interpreters.
TEST(HostInterpreterLookup, TakesTheFirstPlaceThatHasOneNeverTheCurrentDirectory) {
    TempTree tree;
    Restore restore({});
    std::string longpath;
    while (longpath.size() < 200) longpath += "@/nothing/here/at/all:";
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, char>> entries;
        const char* comspec;  // nullptr: unset
        const char* name;
        std::string program_dir;
        std::optional<std::string> path;
        std::string found;  // "": none
    } cases[] = {
        {"COMSPEC naming a file wins, executable or not",
         {{"other/shell", 'r'}, {"prog/bin/cmd.exe", 'x'}, {"p1/cmd.exe", 'x'}},
         "@/other/shell", "cmd.exe", "@/prog/bin", "@/p1", "@/other/shell"},
        {"COMSPEC naming a directory is passed over",
         {{"other", 'd'}, {"prog/bin/cmd.exe", 'x'}}, "@/other", "cmd.exe", "@/prog/bin", "@/p1",
         "@/prog/bin/cmd.exe"},
        {"COMSPEC naming nothing is passed over", {{"prog/bin/cmd.exe", 'x'}}, "@/none", "cmd.exe",
         "@/prog/bin", "@/p1", "@/prog/bin/cmd.exe"},
        {"a relative COMSPEC is not looked for in the current directory", {}, "cmd.exe", "cmd.exe",
         "@/prog/bin", "@/p1", ""},
        {"the program's folder before libexec and PATH",
         {{"prog/bin/cmd.exe", 'x'}, {"prog/libexec/ramix/cmd.exe", 'x'}, {"p1/cmd.exe", 'x'}},
         nullptr, "cmd.exe", "@/prog/bin", "@/p1", "@/prog/bin/cmd.exe"},
        {"libexec/ramix beside it, when the program's folder has none that runs",
         {{"prog/bin/cmd.exe", 'r'}, {"prog/libexec/ramix/cmd.exe", 'x'}, {"p1/cmd.exe", 'x'}},
         nullptr, "cmd.exe", "@/prog/bin", "@/p1", "@/prog/libexec/ramix/cmd.exe"},
        {"PATH in order, past a directory of the name and empty or relative folders",
         {{"p1/cmd.exe", 'd'}, {"p2/cmd.exe", 'x'}, {"p3/cmd.exe", 'x'}}, nullptr, "cmd.exe",
         "@/prog/bin", ":.:cwd:../cwd:@/p1:@/p2/:@/p3", "@/p2/cmd.exe"},
        {"PATH is read whole", {{"p2/cmd.exe", 'x'}}, nullptr, "cmd.exe", "@/prog/bin",
         longpath + "@/p2", "@/p2/cmd.exe"},
        {"the build's name only", {{"prog/bin/cmd.exe", 'x'}, {"p1/cmd.exe", 'x'}}, nullptr,
         "command.com", "@/prog/bin", "@/p1", ""},
        {"no program folder known: PATH alone", {{"p1/command.com", 'x'}}, nullptr, "command.com", "",
         "@/p1", "@/p1/command.com"},
        {"no PATH: the program's places alone", {{"prog/libexec/ramix/command.com", 'x'}}, nullptr,
         "command.com", "@/prog/bin", std::nullopt, "@/prog/libexec/ramix/command.com"},
        {"nowhere but the current directory", {}, nullptr, "cmd.exe", "@/prog/bin", ".:", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string base = "case" + std::to_string(n++);
        std::string root = tree.path(base);
        auto at = [&](std::string text) {
            for (std::size_t i = 0; (i = text.find('@', i)) != std::string::npos; i += root.size())
                text.replace(i, 1, root);
            return text;
        };
        for (const char* name : {"cmd.exe", "command.com"}) tree.write(base + "/cwd/" + name, "", 0755);
        tree.mkdir(base + "/prog/bin");
        for (const auto& [rel, kind] : c.entries) {
            if (kind == 'd')
                tree.mkdir(base + "/" + rel);
            else
                tree.write(base + "/" + rel, "", kind == 'x' ? 0755 : 0644);
        }
        ASSERT_EQ(::chdir((root + "/cwd").c_str()), 0);

        std::string comspec = c.comspec ? at(c.comspec) : "";
        std::string path = c.path ? at(*c.path) : "";
        host::InterpreterPlaces places;
        places.comspec = c.comspec ? comspec.c_str() : nullptr;
        places.name = c.name;
        places.program_dir = at(c.program_dir);
        places.path = c.path ? path.c_str() : nullptr;
        EXPECT_EQ(host::find_interpreter(places), c.found.empty() ? "" : at(c.found));
    }
}

// Runs with testsh as COMSPEC, logging into the tree.
class HostRunInterpreter : public ::testing::Test {
protected:
    HostRunInterpreter()
        : restore_({"COMSPEC", "VERIFY", "TESTSH_LOG", "TESTSH_STATUS", "TESTSH_HOLD", "TESTSH_SIGIGN"}) {}
    void SetUp() override {
        ::setenv("COMSPEC", RAMIX_TESTSH, 1);
        ::setenv("TESTSH_LOG", log().c_str(), 1);
        ::unsetenv("TESTSH_STATUS");
        ::unsetenv("TESTSH_HOLD");
        ::unsetenv("VERIFY");
        host::forget_verify_flag();
    }
    void TearDown() override { host::forget_verify_flag(); }

    std::string log() const { return tree.path("log"); }
    // The records of testsh's log, one line per start.
    std::vector<std::string> starts() const {
        std::vector<std::string> out;
        std::ifstream in(log());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    TempTree tree;
    Restore restore_;
};

TEST_F(HostRunInterpreter, GivesSlashCAndTheLineAndReturnsTheWaitStatus) {
    ::setenv("TESTSH_STATUS", "3", 1);
    int status = *host::run_interpreter("cmd.exe", "copy a b > c");
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(starts(), std::vector<std::string>{"VERIFY=OFF\x1f" RAMIX_TESTSH "\x1f/c\x1f"
                                                 "copy a b > c\x1f"});
    ::setenv("TESTSH_STATUS", "0", 1);
    EXPECT_EQ(*host::run_interpreter("cmd.exe", "x"), 0);
}

// A child finds the room of a file the program removed that still waits
// to be freed (as the archiver does the old archive's, removed just
// before): testsh logs onto a disk that file fills, held as a removal
// holds it, and no thread takes it on its own.
TEST_F(HostRunInterpreter, StartsTheChildOnceTheRemovedFilesAreFreed) {
    if (host::worker_threads() == 0) GTEST_SKIP() << "no thread frees removed files";
    fs::create_directory(tree.path("disk"));
    std::string why;
    if (!testsupport::mount_tmpfs(tree.path("disk"), "64k", why)) GTEST_SKIP() << "can't mount a tmpfs: " << why;
    std::string full = tree.path("disk/FULL");
    int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const std::string block(4096, 'x');
    while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
    }
    if (fd >= 0) ::close(fd);
    host::pause_freeing(true);
    host::UniqueFd held(::open(full.c_str(), O_PATH | O_CLOEXEC));
    bool removed = held && ::unlink(full.c_str()) == 0;
    host::free_later(std::move(held));
    ::setenv("TESTSH_LOG", tree.path("disk/log").c_str(), 1);
    auto status = host::run_interpreter("cmd.exe", "x");
    std::ifstream in(tree.path("disk/log"));
    std::string record;
    bool logged = static_cast<bool>(std::getline(in, record));
    in.close();
    host::pause_freeing(false);
    host::stop_freeing();
    testsupport::unmount(tree.path("disk"));
    ASSERT_TRUE(removed);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(logged) << "the child found no room";
}

// The verify flag as it stands, not as the environment had it.
TEST_F(HostRunInterpreter, PassesTheVerifyFlagAsItStands) {
    ::setenv("VERIFY", "OFF", 1);
    host::set_verify_flag(true);
    (void)host::run_interpreter("cmd.exe", "x");
    host::set_verify_flag(false);
    (void)host::run_interpreter("cmd.exe", "y");
    std::vector<std::string> s = starts();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].substr(0, s[0].find('\x1f')), "VERIFY=ON");
    EXPECT_EQ(s[1].substr(0, s[1].find('\x1f')), "VERIFY=OFF");
}

// A signal that breaks the wait off (as Ctrl-Break does) doesn't end it:
// the child's own status still comes back. The child is held running until
// the signal has been taken and the wait has begun again.
TEST_F(HostRunInterpreter, WaitsOnThroughASignal) {
    struct sigaction action {}, old {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the wait is broken off
    ASSERT_EQ(::sigaction(SIGALRM, &action, &old), 0);

    const std::string hold = tree.path("hold");
    ::setenv("TESTSH_HOLD", hold.c_str(), 1);
    ::setenv("TESTSH_STATUS", "4", 1);
    const std::string waiter = testsupport::proc_dir(static_cast<int>(::getpid()), static_cast<int>(::gettid()));
    const pthread_t waiting = ::pthread_self();
    std::thread breaker([&] {
        auto waits = [&] { return testsupport::waits_for_child(waiter) != testsupport::Waits::no; };
        EXPECT_TRUE(testsupport::wait_until(waits)) << "no wait for the child";
        ::pthread_kill(waiting, SIGALRM);
        EXPECT_TRUE(testsupport::wait_until([&] { return !testsupport::signal_pending(waiter, SIGALRM); }))
            << "the signal was not taken";
        EXPECT_TRUE(testsupport::wait_until(waits)) << "the wait did not go on";
        std::ofstream{hold};
    });
    int status = *host::run_interpreter("cmd.exe", "x");
    breaker.join();

    ::sigaction(SIGALRM, &old, nullptr);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 4);
}

// The sharing probe has the signal of a lease break ignored, so that a
// writer coming while it holds its lease can't end the program; the
// interpreter starts with that signal at its default all the same.
TEST_F(HostRunInterpreter, StartsTheChildWithTheLeaseSignalAtItsDefault) {
    std::string probed = tree.path("probed");
    std::ofstream(probed) << "x";
    int fd = ::open(probed.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(host::held_for_writing(fd));
    ::close(fd);
    if (!host::lease_signal_ignored()) GTEST_SKIP() << "SIGIO was not at its default here";
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGIO, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);

    ::setenv("TESTSH_SIGIGN", tree.path("sigign").c_str(), 1);
    EXPECT_EQ(*host::run_interpreter("cmd.exe", "x"), 0);
    std::ifstream in(tree.path("sigign"));
    std::string mask;
    ASSERT_TRUE(in >> mask);
    unsigned long long ignored = std::stoull(mask, nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGIO - 1)), 0u) << mask;
}

TEST_F(HostRunInterpreter, WithoutALineTellsWhetherThereIsOne) {
    EXPECT_NE(*host::run_interpreter("cmd.exe", nullptr), 0);
    ::unsetenv("COMSPEC");
    EXPECT_EQ(*host::run_interpreter("no-such-interpreter.exe", nullptr), 0);
    EXPECT_TRUE(starts().empty());
}

TEST_F(HostRunInterpreter, NoneToStartIsAFailure) {
    ::unsetenv("COMSPEC");
    EXPECT_EQ(host::run_interpreter("no-such-interpreter.exe", "x").error(), ENOENT);
    // One that is there but can't be started.
    tree.write("shell", "", 0644);
    ::setenv("COMSPEC", tree.path("shell").c_str(), 1);
    EXPECT_EQ(host::run_interpreter("cmd.exe", "x").error(), EACCES);
}

}  // namespace
