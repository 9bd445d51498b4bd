#include "cli/harness.h"

#include "unit/support/proc_watch.h"
#include "unit/support/read_hold.h"
#include "unit/support/test_main.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace cli {

namespace fs = std::filesystem;

std::string binpath(const std::string& build) { return std::string(RAMIX_BIN_DIR) + "/" + build; }

std::string banner(const std::string& build) {
    if (build == "ramix-dos") return "RAMIX version 2.3a [DOS version]\n";
    return "RAMIX version 2.4 [OS/2 version]\n";
}

const std::string& usagetext() {
    static const std::string text =
        "Usage: ramix {/sw/sw..} path1{wildcard}{/sw/sw..} {path2{/sw/sw..}} \"call\""
        "\n"
        "\tramix/C path1{wild} path2        Copy tree\n"
        "\tramix/D path1{wild}              Delete tree\n"
        "\tramix/ARC path1{wild} arcname    Archive via ARC\n"
        "\tramix/T path1{wild}              Total space used\n"
        "\tramix path1{wild}                Directory display\n"
        "\tramix path1{wild} path2 /call \"macro\" /before \"macro\" /after \"macro\"\n"
        "\tmacros: $s=source, $d=dest, $g=>, $l=<, $p=|, $c=current dir\n"
        "\t        $f=filename, $b=filesize, $$=$, $q=\"\n"
        "\n\tSwitches:\n"
        "\t   /A    Enumerate files and directories\n"
        "\t   /H    Include hidden files\n"
        "\t   /V    Set verify switch ON\n"
        "\t   /U    (for copy) Copy files with archive bit on\n"
        "\t   /DATE (for copy) Copy files with later date\n"
        "\t   /O    (for copy) Copy files and overwrite destination\n"
        "\t   /Q    (copy/del) Query before copy or delete\n"
        "\t   /YES  (copy/del) Don't ask any questions..just do it\n"
        "\t   /DIR  (display)  Display <DIR> for directories\n"
        "\t   /BAT  (call) Don't do commands, just echo to stdout\n"
        "\t   /QUIET   Don't write informative messages to stdout\n"
        "\t   /SILENT  Don't write messages or errors anywhere!\n";
    return text;
}

namespace {

// Replaces the entry for name or adds one, so a list filled only through here holds each name
// once. The '=' belongs to the prefix: setting PATH must not hit an entry such as PATHEXT=x.
void setenvvar(std::vector<std::string>& env, const std::string& name, const std::string& value) {
    std::string prefix = name + "=";
    for (auto& entry : env)
        if (entry.compare(0, prefix.size(), prefix) == 0) {
            entry = prefix + value;
            return;
        }
    env.push_back(prefix + value);
}

std::vector<std::string> makeenv(const Options& opt) {
    std::vector<std::string> env;
    const char* path = std::getenv("PATH");
    setenvvar(env, "PATH", path ? path : "/usr/bin:/bin");
    setenvvar(env, "TZ", "UTC");
    // Under the sanitizer builds the children must report as the tests do,
    // and a run of the suite with the read-ahead set one way sets it so for
    // every program it runs (a test's own setting still wins). TMPDIR is
    // the test binary's own folder, removed when it ends, so that what a
    // program or its children leave there (the archiver's temporaries of a
    // run a test interrupts) goes with it.
    for (const char* name :
         {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "RAMIX_THREADS", "TMPDIR"})
        if (const char* value = std::getenv(name)) setenvvar(env, name, value);
    for (const auto& [name, value] : opt.env) setenvvar(env, name, value);
    return env;
}

// The pointers lead into the buffers of texts, which must outlive the result and stay unchanged
// while it is used. The closing null is the end mark execve needs.
std::vector<char*> cstrings(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Setting fd to -1 makes a second call do nothing and lets callers read fd >= 0 as "still open".
void closefd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Whether the child has ended (it is left to be waited for).
bool ended(pid_t pid) {
    // WNOWAIT leaves the exit status for the waitpid in runexe(). With WNOHANG a child still
    // running also gives 0, but si_pid then stays 0, hence the zeroed info and the comparison.
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Waits, without reading, until the child waits in a write to its stdout,
// the pipe read by fd, or has ended. False, with a failure added, when the
// deadline comes first.
bool waitinwrite(int fd, pid_t pid, std::chrono::steady_clock::time_point deadline, const char* when) {
    const std::string dir = testsupport::proc_dir(static_cast<int>(pid));
    // A child that ends without ever filling the pipe must end the wait too, or it would last
    // until the deadline.
    bool came = testsupport::wait_until(
        [&] { return ended(pid) || testsupport::waits_on_pipe(dir, STDOUT_FILENO, fd); },
        deadline - std::chrono::steady_clock::now());
    if (!came) ADD_FAILURE() << "the child did not come to wait in a write to its full stdout " << when;
    return came;
}

// How far a process has got: the processor time it and the children it
// has waited for have taken, in clock ticks, and the bytes it has read and
// written (/proc/PID/stat and io); 0 once it is gone.
std::uint64_t progress(int pid) {
    const std::string dir = testsupport::proc_dir(pid);
    std::string stat = testsupport::proc_text(dir + "/stat");
    std::size_t close = stat.rfind(')');
    std::uint64_t sum = 0;
    if (close != std::string::npos) {
        // After the name: state, then fields 4 to 13, then utime, stime,
        // cutime and cstime.
        std::istringstream fields(stat.substr(close + 1));
        std::string field;
        for (int i = 3; i <= 17 && fields >> field; ++i)
            if (i >= 14) sum += std::strtoull(field.c_str(), nullptr, 10);
    }
    std::string io = testsupport::proc_text(dir + "/io");
    for (const char* name : {"rchar:", "wchar:"}) {
        std::size_t at = io.find(name);
        if (at != std::string::npos) sum += std::strtoull(io.c_str() + at + std::strlen(name), nullptr, 10);
    }
    return sum;
}

// Sends SIGINT, once the child waits in a write to its full stdout.
void breakinwrite(int fd, pid_t pid, pid_t target, std::chrono::steady_clock::time_point deadline) {
    // The result is not needed: a missed deadline is already recorded as a failure, and the signal
    // goes out either way.
    waitinwrite(fd, pid, deadline, "before the break");
    ::kill(target, SIGINT);
}

// Whether the user uid, with its own group alone, may run exe: asked in a
// child that takes that identity, since the way to exe must be open to it.
bool runnableas(int uid, const std::string& exe) {
    // A failed fork counts as "may not run".
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // The groups and the group id go first, since after setuid the process no longer has the
        // right to change them. access() asks for the real user id, which setuid called by root
        // changes as well.
        if (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(uid)) != 0 ||
            ::setuid(static_cast<uid_t>(uid)) != 0)
            ::_exit(2);
        ::_exit(::access(exe.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A copy of the built programs and the interpreter (which each finds beside
// itself) in a folder beside the scratch trees that every user may enter
// (where the folders above let them pass): for runs as
// another user when the build tree lies below a folder only its owner may
// enter. Made at the first such run, removed when the tests end.
class SharedBin {
public:
    // The static is built at the first call and destroyed at normal exit, so all later runs share
    // one copy.
    static SharedBin& get() {
        static SharedBin bin;
        return bin;
    }
    // The copy of a program, or "" with why set.
    std::string copyof(const std::string& build, std::string& why) const {
        // On success this clears why, so nothing from an earlier call is left in it.
        why = error_;
        return error_.empty() ? dir_ + "/" + build : std::string();
    }
    ~SharedBin() {
        // dir_ is set even when the copying failed halfway, so a partial copy is removed too. The
        // error code keeps remove_all from throwing out of a destructor.
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

private:
    SharedBin() {
        dir_ = scratchdir("ramix-bin", error_);
        if (dir_.empty()) return;
        std::error_code ec;
        fs::permissions(dir_, fs::perms(0755), ec);
        for (const char* name : {"ramix-os2", "ramix-dos", "cmd.exe", "command.com"}) {
            if (ec) break;
            fs::copy_file(std::string(RAMIX_BIN_DIR) + "/" + name, dir_ + "/" + name, ec);
        }
        if (ec) error_ = "copying the programs to " + dir_ + ": " + ec.message();
    }
    std::string dir_;
    std::string error_;
};

}  // namespace

std::string scratchdir(const std::string& prefix, std::string& why) {
    std::string templ = testsupport::tmpbase() + "/" + prefix + "-XXXXXX";
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
        why = "mkdtemp " + templ + ": " + std::strerror(errno);
        return {};
    }
    return name.data();
}

std::uint64_t byteswritten(int pid) {
    // Not read through a stream: one that ends while it is read fails the
    // read, which a stream throws for.
    std::string io = testsupport::proc_text(testsupport::proc_dir(pid) + "/io");
    std::size_t at = io.find("wchar:");
    // The 6 steps over "wchar:", and strtoull skips the blank after it: "wchar: 4096" gives 4096.
    // The count covers all the bytes the process passed to write calls, not stdout alone; without
    // the line it is 0.
    return at == std::string::npos ? 0 : std::strtoull(io.c_str() + at + 6, nullptr, 10);
}

Result run(const std::string& build, const std::vector<std::string>& args, const Options& opt) {
    std::string exe = opt.exe.empty() ? binpath(build) : opt.exe;
    if (::access(exe.c_str(), X_OK) != 0) {
        ADD_FAILURE() << "not built: " << exe;
        return {};
    }
    // Only root can take on another user, so otherwise opt.uid has no effect and no copy is
    // needed. An executable named by the test itself is never swapped for a copy.
    if (opt.exe.empty() && opt.uid >= 0 && ::geteuid() == 0 && !runnableas(opt.uid, exe)) {
        std::string why;
        exe = SharedBin::get().copyof(build, why);
        if (exe.empty()) {
            ADD_FAILURE() << "user " << opt.uid << " can't reach " << binpath(build) << ", nor a copy: " << why;
            return {};
        }
    }
    return runexe(exe, args, opt);
}

Result runexe(const std::string& exe, const std::vector<std::string>& args, const Options& opt) {
    Result result;

    std::vector<std::string> argtexts{exe};
    argtexts.insert(argtexts.end(), args.begin(), args.end());
    std::vector<std::string> envtexts = makeenv(opt);
    std::vector<char*> argv = cstrings(argtexts);
    std::vector<char*> envp = cstrings(envtexts);

    int outpipe[2], errpipe[2], inpipe[2] = {-1, -1};
    if (::pipe2(outpipe, O_CLOEXEC) != 0 || ::pipe2(errpipe, O_CLOEXEC) != 0 ||
        ((!opt.input.empty() || !opt.inputafter.empty()) && ::pipe2(inpipe, O_CLOEXEC) != 0)) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }

    if (opt.noreader) closefd(outpipe[0]);
    // A reader that goes after a few bytes gets a pipe of one page, so that
    // a child with more to write than that waits for it, and meets the
    // closed pipe, however soon a busy machine would let it write all.
    if (opt.closeafter != 0) ::fcntl(outpipe[0], F_SETPIPE_SZ, static_cast<int>(::sysconf(_SC_PAGESIZE)));

    // Made before the child starts, so that none of its reads of the file
    // passes unseen.
    testsupport::ReadHold hold(opt.writtenbytes != 0 && opt.whenwritten ? opt.heldfile : std::string());

    pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return result;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        int in = inpipe[0] >= 0 ? inpipe[0] : ::open("/dev/null", O_RDONLY);
        int out = opt.outfile.empty() ? outpipe[1] : ::open(opt.outfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(errpipe[1], 2) < 0)
            ::_exit(126);
        if (out != outpipe[1]) ::close(out);
        // Whatever the test binary was started with, the child starts
        // with the pipe signal as the test asks.
        struct sigaction pipesignal {};
        pipesignal.sa_handler = opt.ignorepipesignal ? SIG_IGN : SIG_DFL;
        sigemptyset(&pipesignal.sa_mask);
        if (::sigaction(SIGPIPE, &pipesignal, nullptr) != 0) ::_exit(126);
        if (opt.filesizelimit != 0) {
            struct rlimit limit {opt.filesizelimit, opt.filesizelimit};
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0 || ::sigaction(SIGXFSZ, &ignore, nullptr) != 0) ::_exit(126);
        }
        if (!opt.cwd.empty() && ::chdir(opt.cwd.c_str()) != 0) ::_exit(126);
        if (opt.breakgroup && ::setpgid(0, 0) != 0) ::_exit(126);
        if (opt.uid >= 0 && ::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(opt.uid)) != 0 ||
             ::setuid(static_cast<uid_t>(opt.uid)) != 0))
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }

    // Set on both sides, so that the group exists whichever runs first.
    if (opt.breakgroup) ::setpgid(pid, pid);
    pid_t target = opt.breakgroup ? -pid : pid;
    closefd(outpipe[1]);
    closefd(errpipe[1]);
    closefd(inpipe[0]);
    int outfd = outpipe[0], errfd = errpipe[0], infd = inpipe[1];
    if (infd >= 0) ::fcntl(infd, F_SETFL, O_NONBLOCK);
    std::size_t written = 0;
    bool interrupted = false;
    bool held = !opt.inputafter.empty();
    bool watching = opt.writtenbytes != 0 && opt.whenwritten;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opt.timeout);
    std::uint64_t progressed = 0;
    // Runs whenwritten; with a held file, with the child stopped where it
    // is, and lets it go on after.
    auto atmark = [&] {
        watching = false;
        if (opt.heldfile.empty()) {
            opt.whenwritten(static_cast<int>(pid));
            return;
        }
        const std::string dir = testsupport::proc_dir(static_cast<int>(pid));
        ::kill(pid, SIGSTOP);
        // A read held now is let go: the stop takes the child as it comes
        // back from it, before it writes again.
        if (hold.holds(static_cast<int>(pid))) hold.take(true);
        if (!testsupport::wait_until([&] {
                char state = testsupport::proc_state(dir);
                return state == 'T' || state == 'Z' || state == '?';
            }, deadline - std::chrono::steady_clock::now()))
            ADD_FAILURE() << "the child did not stop once it had written " << opt.writtenbytes << " bytes";
        opt.whenwritten(static_cast<int>(pid));
        hold.end();
        if (testsupport::proc_state(dir) == 'T') ::kill(pid, SIGCONT);
    };

    if (opt.breakfull) {
        breakinwrite(outfd, pid, target, deadline);
        interrupted = true;
        const std::string dir = testsupport::proc_dir(static_cast<int>(pid));
        if (!testsupport::wait_until([&] { return ended(pid) || !testsupport::signal_pending(dir, SIGINT); },
                                     deadline - std::chrono::steady_clock::now()))
            ADD_FAILURE() << "the child did not take the break";
        waitinwrite(outfd, pid, deadline, "after the break");
    }

    // SIGPIPE would end the test binary when the child stops reading stdin.
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);

    while (outfd >= 0 || errfd >= 0) {
        pollfd fds[4];
        int n = 0;
        int outi = -1, erri = -1, ini = -1;
        if (outfd >= 0) outi = n, fds[n++] = {outfd, POLLIN, 0};
        if (errfd >= 0) erri = n, fds[n++] = {errfd, POLLIN, 0};
        if (infd >= 0 && !held) ini = n, fds[n++] = {infd, POLLOUT, 0};
        if (watching && hold.fd() >= 0) fds[n++] = {hold.fd(), POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            // A child that has gone on since is given as long again: on a
            // busy machine a run may be slow, and only one that has
            // stopped getting anywhere is taken for hung.
            std::uint64_t now = progress(static_cast<int>(pid)) + result.out.size() + result.err.size();
            if (now != progressed) {
                progressed = now;
                deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opt.timeout);
                continue;
            }
            result.timedout = true;
            ::kill(target, SIGKILL);
            break;
        }
        // While the bytes written are watched, they are looked at at each
        // read of the held file, or else every millisecond.
        if (watching && hold.fd() >= 0) {
            if (hold.take(false)) {
                if (hold.holds(static_cast<int>(pid)) && byteswritten(static_cast<int>(pid)) >= opt.writtenbytes)
                    atmark();
                else
                    hold.take(true);
            }
        } else if (watching && byteswritten(static_cast<int>(pid)) >= opt.writtenbytes) {
            atmark();
        }
        bool polling = watching && hold.fd() < 0;
        int ready = ::poll(fds, n, polling ? 1 : static_cast<int>(left));
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        char buf[4096];
        auto drain = [&](int idx, int& fd, std::string& into, std::size_t limit) {
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            std::size_t want = sizeof buf;
            if (limit != 0) want = std::min(want, limit - into.size());
            ssize_t got = ::read(fd, buf, want);
            if (got > 0)
                into.append(buf, static_cast<std::size_t>(got));
            else if (got == 0 || errno != EINTR)
                closefd(fd);
            if (limit != 0 && into.size() >= limit) closefd(fd);
        };
        drain(outi, outfd, result.out, opt.closeafter);
        drain(erri, errfd, result.err, 0);
        if (opt.breakafter != 0 && !interrupted && result.out.size() >= opt.breakafter && outfd >= 0) {
            breakinwrite(outfd, pid, target, deadline);
            interrupted = true;
        }
        if (held && (result.out.find(opt.inputafter) != std::string::npos ||
                     result.err.find(opt.inputafter) != std::string::npos)) {
            held = false;
            if (opt.whenshown) opt.whenshown(static_cast<int>(pid));
            if (opt.input.empty()) closefd(infd);
        }
        if (ini >= 0 && (fds[ini].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t put = ::write(infd, opt.input.data() + written, opt.input.size() - written);
            if (put > 0) written += static_cast<std::size_t>(put);
            if (put < 0 && errno != EAGAIN && errno != EINTR) closefd(infd);
            if (written == opt.input.size()) closefd(infd);
        }
    }
    closefd(outfd);
    closefd(errfd);
    closefd(infd);
    ::sigaction(SIGPIPE, &old, nullptr);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.status = 128 + WTERMSIG(status);
    EXPECT_FALSE(result.timedout) << exe << " got no further for " << opt.timeout << "s";
    return result;
}

std::vector<std::string> childenv(const Options& opt) { return makeenv(opt); }

// Each line gets a newline, the last one too, so {"a", "b"} gives "a\nb\n" and an empty list gives
// "".
std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

// A final newline adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b". A last line without a newline counts as well.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Reads the first "Before fixup():" block in the output, eight lines in fixed order, and looks at
// no later one. A block that breaks off or differs returns with found unset, though fields read
// before that point may already be filled; callers must check found first.
Trace parsetrace(const std::string& out) {
    Trace t;
    std::vector<std::string> ls = lines(out);
    // Stores what follows the label, and leaves into alone when the line doesn't start with it.
    auto value = [](const std::string& line, const std::string& label, std::string& into) {
        if (line.compare(0, label.size(), label) != 0) return false;
        into = line.substr(label.size());
        return true;
    };
    for (std::size_t i = 0; i + 2 < ls.size(); ++i) {
        if (ls[i] != "Before fixup():") continue;
        if (!value(ls[i + 1], "Input filename: ", t.beforein) ||
            !value(ls[i + 2], "output filename: ", t.beforeout))
            return t;
        std::size_t a = i + 3;
        std::string masks;
        // All five lines from a on must exist before they are indexed. The masks line has to be
        // four characters, two blanks and four more, so "0001  0020" gives sw1 "0001" and sw2
        // "0020".
        if (a + 5 > ls.size() || ls[a] != "After fixup():" ||
            !value(ls[a + 1], "Input filename: ", t.in) ||
            !value(ls[a + 2], "output filename: ", t.out) ||
            !value(ls[a + 3], "wildcard string: ", t.wildcard) ||
            !value(ls[a + 4], "switch masks:  ", masks) || masks.size() != 10 ||
            masks.substr(4, 2) != "  ")
            return t;
        t.sw1 = masks.substr(0, 4);
        t.sw2 = masks.substr(6, 4);
        t.found = true;
        return t;
    }
    return t;
}

std::string readfile(const std::string& hostpath) {
    std::ifstream in(hostpath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool privatemounts() {
    static const bool made = ::unshare(CLONE_NEWNS) == 0 &&
                             ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return made;
}

bool mounted(const std::string& dir) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, point;
        if (fields >> id >> parent >> devno >> root >> point && point == dir) return true;
    }
    return false;
}

std::string hostprogram(const std::string& name, const std::string& more) {
    const char* env = std::getenv("PATH");
    std::string dirs = std::string(env != nullptr ? env : "/usr/bin:/bin") + ":" + more;
    std::istringstream in(dirs);
    for (std::string dir; std::getline(in, dir, ':');) {
        if (dir.empty() || dir[0] != '/') continue;
        std::string full = dir + "/" + name;
        if (::access(full.c_str(), X_OK) == 0) return full;
    }
    return {};
}

// The suite's parameter names may not hold '-', so "ramix-dos" becomes "dos". Without a '-', npos
// + 1 wraps to 0 and the whole name is kept.
std::string buildname(const ::testing::TestParamInfo<std::string>& info) {
    return info.param.substr(info.param.find('-') + 1);
}

void TempTree::SetUp() {
    std::string why;
    root_ = scratchdir("ramix-cli", why);
    ASSERT_FALSE(root_.empty()) << why;
}

void TempTree::TearDown() {
    if (root_.empty()) return;
    // Give back write and search permission first, so that read-only
    // directories can be emptied when the tests don't run as root.
    std::error_code ec;
    // The iterator enters a directory only when it is advanced, after the loop body has opened its
    // permissions. Links are left out because chmod would follow them and change a directory
    // outside the tree.
    for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    ::chmod(root_.c_str(), 0700);
    // Removes symbolic links themselves, not what they point to.
    fs::remove_all(root_, ec);
    EXPECT_FALSE(ec) << "removing " << root_ << ": " << ec.message();
}

std::string TempTree::path(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }

void TempTree::mkdir(const std::string& rel) {
    std::error_code ec;
    // Makes missing parents too, and a directory that already exists is no error.
    fs::create_directories(path(rel), ec);
    ASSERT_FALSE(ec) << "mkdir " << rel << ": " << ec.message();
}

void TempTree::file(const std::string& rel, std::size_t size, std::time_t mtime) {
    fs::path p = path(rel);
    if (p.has_parent_path()) mkdir(fs::relative(p.parent_path(), root_).string());
    {
        // The inner block closes the file before the time is set, as data flushed later would
        // change the time again.
        std::ofstream f(p, std::ios::binary);
        ASSERT_TRUE(f) << "create " << rel;
        std::string data(size, 'x');
        f.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    // An mtime of 0 or less leaves the time of creation.
    if (mtime > 0) setmtime(rel, mtime);
}

void TempTree::setmtime(const std::string& rel, std::time_t mtime) {
    // Sets access and modification time alike; for a link, its own times and not those of its
    // target.
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path(rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
        << "utimensat " << rel << ": " << std::strerror(errno);
}

// Returns false instead of failing the test, so that a test can skip itself where the file system
// keeps no user attributes.
bool TempTree::dosattrib(const std::string& rel, const std::string& value) {
    return ::setxattr(path(rel).c_str(), "user.DOSATTRIB", value.data(), value.size(), 0) == 0;
}

void TempTree::chmod(const std::string& rel, unsigned mode) {
    ASSERT_EQ(::chmod(path(rel).c_str(), static_cast<mode_t>(mode)), 0) << "chmod " << rel;
}

void TempTree::symlink(const std::string& target, const std::string& rel) {
    // Only rel is placed below the root. The target is stored as given and need not exist, so a
    // link can lead outside the tree or to itself.
    ASSERT_EQ(::symlink(target.c_str(), path(rel).c_str()), 0) << "symlink " << rel;
}

void TempTree::write(const std::string& rel, const std::string& data, std::time_t mtime) {
    file(rel);
    {
        std::ofstream f(path(rel), std::ios::binary | std::ios::trunc);
        ASSERT_TRUE(f) << "write " << rel;
        f.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    if (mtime > 0) setmtime(rel, mtime);
}

std::string TempTree::content(const std::string& rel) const { return readfile(path(rel)); }

bool TempTree::exists(const std::string& rel) const {
    struct stat st {};
    return ::lstat(path(rel).c_str(), &st) == 0;
}

std::vector<std::string> TempTree::below(const std::string& rel) const {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path(rel), ec))) return {"(gone)"};
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(path(rel), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::string name = it->path().lexically_relative(path(rel)).string();
        if (it->is_directory(ec) && !it->is_symlink(ec)) name += "/";
        out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

Options TempTree::drives(const std::string& letters, const std::string& cwd) const {
    std::string map;
    for (char letter : letters) {
        if (!map.empty()) map += ";";
        map += std::string(1, letter) + "=" + path(std::string(1, static_cast<char>(std::tolower(letter))));
    }
    Options o;
    o.env = {{"RAMIX_DRIVES", map}};
    o.cwd = path(cwd);
    return o;
}

void TempTree::inpath(Options& o, const std::string& name, const std::string& script) {
    write("bin/" + name, "#!/bin/sh\n" + script);
    chmod("bin/" + name, 0755);
    o.env.emplace_back("PATH", path("bin") + ":/usr/bin:/bin");
}

}  // namespace cli
