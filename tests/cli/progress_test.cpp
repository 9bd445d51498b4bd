// The progress line of a long copy, as a user at a terminal sees it: the
// program runs on a pseudo-terminal and what it writes there is replayed
// as the terminal draws it.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/harness.h"
#include "unit/support/proc_watch.h"
#include "unit/support/read_hold.h"

namespace cli {
namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

constexpr std::uintmax_t kBigSize = 64u << 20;

// The lines a terminal shows for what was written to it: a carriage return
// goes back to the line's start, "ESC [ K" erases from the cursor to the
// line's end, a line feed starts a new line.
std::vector<std::string> screen(const std::string& raw) {
    std::vector<std::string> rows{""};
    std::size_t col = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        std::string& row = rows.back();
        if (c == '\r') {
            col = 0;
        } else if (c == '\n') {
            rows.emplace_back();
            col = 0;
        } else if (raw.compare(i, 3, "\x1b[K") == 0) {
            row.resize(std::min(row.size(), col));
            i += 2;
        } else {
            if (row.size() <= col) row.resize(col + 1, ' ');
            row[col++] = c;
        }
    }
    if (rows.back().empty()) rows.pop_back();
    return rows;
}

// True once a progress line has been drawn: an erase followed by a figure.
bool drawn(const std::string& raw) {
    for (std::size_t at = raw.find("\x1b[K"); at != std::string::npos; at = raw.find("\x1b[K", at + 1))
        if (at + 3 < raw.size() && std::isdigit(static_cast<unsigned char>(raw[at + 3]))) return true;
    return false;
}

struct TermResult {
    std::string raw;  // everything written to the terminal
    int status = -1;
    std::chrono::milliseconds took{};
};

class Progress : public BuildTree {
protected:
    void SetUp() override {
        BuildTree::SetUp();
        mkdir("d");
        file("c/SRC/BIG.BIN");
        fs::resize_file(path("c/SRC/BIG.BIN"), kBigSize);
        file("c/SRC/SMALL.TXT", 100);
    }

    // Runs the build with the pseudo-terminal as its standard input, output
    // and error, or with standard error going to errfile. With breakit, once
    // the progress line shows, Ctrl-Break is pressed twice, while the copy
    // waits in its next read of the large file where the reads can be held
    // (so that it cannot end before the presses, however the two processes
    // are scheduled).
    TermResult onterminal(const Args& args, const Env& env, const std::string& errfile = "",
                          bool breakit = false) const {
        Options opt = drives("CD");
        opt.env.insert(opt.env.end(), env.begin(), env.end());
        std::vector<std::string> envtexts = childenv(opt);
        std::vector<std::string> argtexts{binpath(build())};
        argtexts.insert(argtexts.end(), args.begin(), args.end());
        std::vector<char*> argv, envp;
        for (auto& a : argtexts) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : envtexts) envp.push_back(e.data());
        envp.push_back(nullptr);

        testsupport::ReadHold hold(breakit ? path("c/SRC/BIG.BIN") : std::string());
        auto start = std::chrono::steady_clock::now();
        int master = -1;
        pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            if (::chdir(root_.c_str()) != 0) ::_exit(126);
            if (!errfile.empty()) {
                int fd = ::open(errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(126);
                ::close(fd);
            }
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        TermResult result;
        if (pid < 0) {
            ADD_FAILURE() << "forkpty: " << std::strerror(errno);
            return result;
        }
        auto deadline = start + std::chrono::seconds(60);
        bool broken = false;
        char buffer[4096];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p[2] = {{master, POLLIN, 0}, {hold.fd(), POLLIN, 0}};
            if (left.count() <= 0 || ::poll(p, hold.fd() >= 0 ? 2 : 1, static_cast<int>(left.count())) <= 0) {
                ADD_FAILURE() << "no end within the time allowed";
                ::kill(pid, SIGKILL);
                break;
            }
            // A read of the large file waits until the progress line has
            // shown; after the presses, none waits.
            bool held = hold.take(broken || !drawn(result.raw));
            if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                if (!held || broken) continue;
            } else {
                ssize_t n = ::read(master, buffer, sizeof buffer);
                if (n <= 0) break;  // the child has closed the terminal
                result.raw.append(buffer, static_cast<std::size_t>(n));
            }
            if (breakit && !broken && drawn(result.raw) && (held || hold.fd() < 0)) {
                broken = true;
                ::kill(pid, SIGINT);
                hold.take(true);
                // The second press after the first has been taken, so that
                // the two are not merged into one.
                const std::string dir = testsupport::proc_dir(pid);
                testsupport::wait_until([&] { return !testsupport::signal_pending(dir, SIGINT); });
                ::kill(pid, SIGINT);
            }
        }
        ::close(master);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return result;
    }

    std::string bannerline() const {
        std::string b = banner(build());
        return b.substr(0, b.size() - 1);
    }
    static inline const Args kCopy{"/C", "C:\\SRC", "D:\\OUT"};
    static inline const Env kAtOnce{{"RAMIX_PROGRESS_AFTER", "0"}};
};

TEST_P(Progress, ShownWhileALongCopyGoesOnAndErasedBeforeTheNextLine) {
    TermResult r = onterminal(kCopy, kAtOnce);
    EXPECT_EQ(r.status, 0);
    // Each drawing rewrites the one line from its start.
    std::regex drawing("\r\x1b\\[K[0-9.]+ K?M?B of 64\\.0 MB, [0-9]+%(, [0-9.]+ [KMG]?B/s)?\x1b\\[K");
    auto draws = std::distance(std::sregex_iterator(r.raw.begin(), r.raw.end(), drawing), std::sregex_iterator());
    EXPECT_GE(draws, 1) << r.raw;
    // At most ten a second (and the first).
    EXPECT_LE(draws, 2 + r.took.count() / 100) << "in " << r.took.count() << " ms";
    // What stays on the screen: the lines of the run, none of them a
    // progress line or appended to one.
    EXPECT_EQ(screen(r.raw), (std::vector<std::string>{bannerline(), "Creating directory: D:\\OUT",
                                                       "Copying C:\\SRC\\BIG.BIN to D:\\OUT\\BIG.BIN",
                                                       "Copying C:\\SRC\\SMALL.TXT to D:\\OUT\\SMALL.TXT"}));
    EXPECT_EQ(fs::file_size(path("d/OUT/BIG.BIN")), kBigSize);
}

TEST_P(Progress, NeverShownOffATerminalUnderQuietOrBeforeTheThreshold) {
    const std::string errfile = path("stderr.txt");
    const struct {
        const char* what;
        Args args;
        Env env;
        std::string errfile;
    } cases[] = {
        {"standard error a file", kCopy, kAtOnce, errfile},
        {"/QUIET", {"/C", "C:\\SRC", "D:\\OUT", "/QUIET"}, kAtOnce, ""},
        {"/SILENT", {"/C", "C:\\SRC", "D:\\OUT", "/SILENT"}, kAtOnce, ""},
        {"a copy quicker than the threshold", kCopy, {{"RAMIX_PROGRESS_AFTER", "600000"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(path("d/OUT"));
        TermResult r = onterminal(c.args, c.env, c.errfile);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.raw.find('\x1b'), std::string::npos) << r.raw;
        EXPECT_EQ(fs::file_size(path("d/OUT/BIG.BIN")), kBigSize);
    }
    // Standard output still on the terminal; standard error in the file
    // holds the banner alone.
    std::ifstream in(errfile, std::ios::binary);
    std::stringstream err;
    err << in.rdbuf();
    EXPECT_EQ(err.str(), banner(build()));
}

// Ctrl-Break pressed twice ends the run at once, in the middle of the
// copy: its message stands on a line of its own.
TEST_P(Progress, CtrlBreakMidCopyLeavesNoHalfLine) {
    TermResult r = onterminal(kCopy, kAtOnce, "", true);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(screen(r.raw), (std::vector<std::string>{bannerline(), "Creating directory: D:\\OUT",
                                                       "Copying C:\\SRC\\BIG.BIN to D:\\OUT\\BIG.BIN",
                                                       "ramix: interrupted via Ctrl-Break"}))
        << r.raw;
}

INSTANTIATE_TEST_SUITE_P(Builds, Progress, ::testing::ValuesIn(kBuilds), buildname);

}  // namespace
}  // namespace cli
