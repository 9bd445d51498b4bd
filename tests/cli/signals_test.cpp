// The signals that end a run (Ctrl-Break's SIGINT, SIGTERM, SIGHUP) while
// it waits on a reader that never comes: a pipe nobody reads, standard
// input that never gives an answer. The run ends at once, says so on
// standard error where that can take it, writes nothing more to the
// stream it waited on, and ends with status 1.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "cli/harness.h"
#include "unit/support/proc_watch.h"

namespace cli {
namespace {

using namespace std::chrono_literals;

const struct {
    const char* name;
    int signal;
} kEndSignals[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};

// A run whose standard streams are pipes that the test holds: nothing is
// read from stdout, nor written to stdin, until the test says so.
class Held {
public:
    // With errtoout, stderr is the pipe of stdout, as with 2>&1.
    Held(const std::string& exe, const Args& args, const Options& opt, bool errtoout) {
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        std::vector<std::string> texts{exe};
        texts.insert(texts.end(), args.begin(), args.end());
        std::vector<std::string> env = childenv(opt);
        std::vector<char*> argv, envp;
        for (auto& t : texts) argv.push_back(t.data());
        for (auto& e : env) envp.push_back(e.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            // The signals at their defaults, whatever the tests run with.
            for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(s, SIG_DFL);
            if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(errtoout ? out[1] : err[1], 2) < 0)
                ::_exit(126);
            if (!opt.cwd.empty() && ::chdir(opt.cwd.c_str()) != 0) ::_exit(126);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        in_ = in[1];
        out_ = out[0];
        if (errtoout)
            ::close(err[0]);
        else
            err_ = err[0];
    }
    ~Held() {
        if (pid_ > 0 && !ended()) {
            ::kill(pid_, SIGKILL);
            status();
        }
        for (int fd : {in_, out_, err_})
            if (fd >= 0) ::close(fd);
    }

    int pid() const { return pid_; }
    std::string dir() const { return testsupport::proc_dir(pid_); }
    int out() const { return out_; }

    bool ended() const {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid_;
    }
    // Exit status, or 128 + signal.
    int status() const {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // What the pipe of stdout holds now, without taking it.
    int queued() const {
        int n = 0;
        ::ioctl(out_, FIONREAD, &n);
        return n;
    }
    // Everything a pipe gives once the run has ended.
    static std::string drain(int fd) {
        std::string got;
        char buf[4096];
        for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) != 0;)
            if (n > 0)
                got.append(buf, static_cast<std::size_t>(n));
            else if (errno != EINTR)
                break;
        return got;
    }
    std::string out_text() const { return drain(out_); }
    std::string err_text() const { return drain(err_); }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
};

// T holds 30 directories of 100 files: its detail listing is several
// times what a pipe holds.
class Signals : public BuildTree {
protected:
    void SetUp() override {
        BuildTree::SetUp();
        for (int d = 0; d < 30; ++d)
            for (int f = 0; f < 100; ++f) file("c/T/D" + std::to_string(d) + "/FILE" + std::to_string(f) + ".TXT");
        file("c/Q/ONE.TXT", 10);
    }
    Options opts() const { return drives("C"); }
    // Starts the listing and waits until it waits on its full stdout.
    void startblocked(Held& run) const {
        ASSERT_TRUE(testsupport::wait_until(
            [&] { return run.ended() || testsupport::waits_on_pipe(run.dir(), STDOUT_FILENO, run.out()); }));
        ASSERT_FALSE(run.ended()) << "the listing did not fill the pipe";
    }
    // Whether the run ends within the bound, with nobody reading.
    static bool endswithin(const Held& run) {
        return testsupport::wait_until([&] { return run.ended(); }, 3s);
    }

    const Args listing_ = {"/A", "/I", "C:\\T"};
    const std::string message_ = "ramix: interrupted via Ctrl-Break\n";
};

// Waiting on a full stdout: the run ends at once, the pipe keeps what it
// had taken and gets nothing more, the message comes on stderr.
TEST_P(Signals, EndARunThatWaitsOnAFullPipe) {
    const std::string whole = ramix(listing_, opts()).out;
    for (const auto& s : kEndSignals) {
        SCOPED_TRACE(s.name);
        Held run(binpath(build()), listing_, opts(), false);
        startblocked(run);
        const int taken = run.queued();
        ::kill(run.pid(), s.signal);
        if (!endswithin(run)) {
            ADD_FAILURE() << "still waiting on the pipe";
            continue;
        }
        EXPECT_EQ(run.queued(), taken) << "written to after the signal";
        EXPECT_EQ(run.status(), 1);
        EXPECT_EQ(run.err_text(), banner(build()) + message_);
        std::string out = run.out_text();
        EXPECT_LT(out.size(), whole.size());
        EXPECT_EQ(whole.compare(0, out.size(), out), 0) << "not the start of the listing";
    }
}

// With stderr on the same full pipe, the message can't go anywhere either:
// it is dropped, and the run still ends.
TEST_P(Signals, MessageDroppedWhereStderrIsFullToo) {
    Held run(binpath(build()), listing_, opts(), true);
    startblocked(run);
    const int taken = run.queued();
    ::kill(run.pid(), SIGTERM);
    if (!endswithin(run)) {
        ADD_FAILURE() << "still waiting on the pipe";
        return;
    }
    EXPECT_EQ(run.status(), 1);
    EXPECT_EQ(run.queued(), taken);
    std::string out = run.out_text();
    EXPECT_EQ(out.compare(0, banner(build()).size(), banner(build())), 0);
    EXPECT_EQ(out.find("interrupted"), std::string::npos);
}

// Waiting for an answer on standard input that never comes: the /Q query
// and the delete's dialogue. Nothing is removed.
TEST_P(Signals, EndARunThatWaitsForAnAnswer) {
    const struct {
        const char* what;
        Args args;
    } prompts[] = {
        {"query", {"/D", "/YES", "/Q", "C:\\Q"}},
        {"dialogue", {"/D", "C:\\Q"}},
    };
    for (const auto& p : prompts)
        for (const auto& s : kEndSignals) {
            SCOPED_TRACE(std::string(p.what) + ", " + s.name);
            Held run(binpath(build()), p.args, opts(), false);
            ASSERT_TRUE(testsupport::wait_until([&] {
                testsupport::WaitingIn w = testsupport::waiting_in(run.dir());
                return run.ended() || (w.waiting && w.call == SYS_read && w.first == 0);
            }));
            ASSERT_FALSE(run.ended());
            ::kill(run.pid(), s.signal);
            if (!endswithin(run)) {
                ADD_FAILURE() << "still waiting for the answer";
                continue;
            }
            EXPECT_EQ(run.status(), 1);
            std::string err = run.err_text();
            ASSERT_GE(err.size(), message_.size());
            EXPECT_EQ(err.substr(err.size() - message_.size()), message_);
            EXPECT_TRUE(exists("c/Q/ONE.TXT"));
        }
}

INSTANTIATE_TEST_SUITE_P(Builds, Signals, ::testing::ValuesIn(kBuilds), buildname);

}  // namespace
}  // namespace cli
