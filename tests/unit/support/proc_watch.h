// What another process, or another thread of this one, is doing, as /proc
// shows it: for tests that wait until it has come to a given point (waits
// in a write, has taken a signal, has stopped) rather than sleep and hope.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace testsupport {

using WatchClock = std::chrono::steady_clock;

// The descriptors this process holds open now (the listing's own
// included, the same in every count).
inline std::size_t open_descriptors() {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

// Asks done() every millisecond until it says so or bound has passed;
// whether it did.
template <typename Done>
bool wait_until(Done done, WatchClock::duration bound = std::chrono::seconds(20)) {
    auto deadline = WatchClock::now() + bound;
    while (!done()) {
        if (WatchClock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The /proc folder of a process ("/proc/PID", whose per-thread files
// describe its first thread), or of one thread ("/proc/PID/task/TID").
inline std::string proc_dir(int pid, int tid = 0) {
    std::string dir = "/proc/" + std::to_string(pid);
    return tid == 0 ? dir : dir + "/task/" + std::to_string(tid);
}

// What a file of /proc holds; "" where it can't be read. Read by the
// descriptor, since a process that ends while its file is read fails the
// read (ESRCH), which a stream would throw for.
inline std::string proc_text(const std::string& file) {
    std::string text;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
        else if (errno != EINTR) break;
    }
    ::close(fd);
    return text;
}

// The state letter of the stat file ('R' running, 'S' waiting, 'T'
// stopped, 'Z' ended but not waited for); '?' once it is gone.
inline char proc_state(const std::string& dir) {
    std::string text = proc_text(dir + "/stat");
    std::size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// The bits of one line of the status file ("SigCgt:", "ShdPnd:"); 0 where
// it is missing.
inline unsigned long long proc_mask(const std::string& dir, const std::string& label) {
    std::string text = proc_text(dir + "/status");
    std::size_t at = text.find("\n" + label);
    return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + 1 + label.size(), nullptr, 16);
}

inline unsigned long long signal_bit(int signal) { return 1ull << (signal - 1); }

// Whether signal has been sent and waits to be taken: sent to the process
// (ShdPnd) or to the thread the folder describes (SigPnd).
inline bool signal_pending(const std::string& dir, int signal) {
    return ((proc_mask(dir, "ShdPnd:") | proc_mask(dir, "SigPnd:")) & signal_bit(signal)) != 0;
}

// Whether the process has a handler of its own for signal.
inline bool signal_caught(const std::string& dir, int signal) {
    return (proc_mask(dir, "SigCgt:") & signal_bit(signal)) != 0;
}

// The system call the thread waits in, with its first argument, as the
// syscall file gives them. Where the file can't be read, known is false.
struct WaitingIn {
    bool known = false;
    bool waiting = false;  // false while it runs
    long call = -1;
    unsigned long long first = 0;
};

inline WaitingIn waiting_in(const std::string& dir) {
    WaitingIn w;
    std::string text = proc_text(dir + "/syscall");
    if (text.empty()) return w;
    w.known = true;
    char* end = nullptr;
    long call = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || call < 0) return w;  // "running", or "-1 ..." outside a call
    w.waiting = true;
    w.call = call;
    w.first = std::strtoull(end, nullptr, 16);
    return w;
}

// Whether a thread waits in a given system call. Where the kernel doesn't
// show the call (the syscall file), what the thread waits on (wchan) tells
// it more roughly; where that is hidden too, a thread that waits on
// anything is "maybe", and the caller looks for more signs.
enum class Waits { no, yes, maybe };

inline Waits waits_by_wchan(const std::string& dir, const char* part) {
    std::string wchan = proc_text(dir + "/wchan");
    if (!wchan.empty() && wchan != "0") return wchan.find(part) != std::string::npos ? Waits::yes : Waits::no;
    return proc_state(dir) == 'S' ? Waits::maybe : Waits::no;
}

inline Waits yes_or_no(bool yes) { return yes ? Waits::yes : Waits::no; }

// Whether the thread waits in a write to descriptor fd.
inline Waits waits_in_write(const std::string& dir, int fd) {
    WaitingIn w = waiting_in(dir);
    if (!w.known) return waits_by_wchan(dir, "pipe_write");
    return yes_or_no(w.waiting && (w.call == SYS_write || w.call == SYS_writev || w.call == SYS_pwrite64) &&
                 w.first == static_cast<unsigned long long>(fd));
}

// Whether the thread waits for a child to end (waitpid and its kind).
inline Waits waits_for_child(const std::string& dir) {
    WaitingIn w = waiting_in(dir);
    if (!w.known) return waits_by_wchan(dir, "wait");
    return yes_or_no(w.waiting && (w.call == SYS_wait4 || w.call == SYS_waitid));
}

// Whether the thread waits in poll or ppoll.
inline Waits waits_in_poll(const std::string& dir) {
    WaitingIn w = waiting_in(dir);
    if (!w.known) return waits_by_wchan(dir, "poll");
#ifdef SYS_poll
    if (w.waiting && w.call == SYS_poll) return Waits::yes;
#endif
    return yes_or_no(w.waiting && w.call == SYS_ppoll);
}

// Whether a pipe holds all it can take, or all but part of a page of it
// (what a reader took of the page at its head): a writer with more then
// waits. by_reader is the read end.
inline bool pipe_full(int by_reader) {
    int capacity = ::fcntl(by_reader, F_GETPIPE_SZ);
    int queued = 0;
    return capacity > 0 && ::ioctl(by_reader, FIONREAD, &queued) == 0 &&
           queued > capacity - static_cast<int>(::sysconf(_SC_PAGESIZE));
}

// Whether the thread waits to write to the pipe whose read end is
// by_reader, as far as can be told: in a write to fd, or in a poll for room
// while the pipe is full.
inline bool waits_on_pipe(const std::string& dir, int fd, int by_reader) {
    Waits w = waits_in_write(dir, fd);
    if (w == Waits::yes) return true;
    if (w == Waits::no) w = waits_in_poll(dir);
    return w != Waits::no && pipe_full(by_reader);
}

// The processes of a process group, read from each one's stat file.
inline std::vector<int> group_members(int group) {
    std::vector<int> pids;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string text = proc_text(it->path().string() + "/stat");
        std::size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        // After the name: state, parent, group.
        char state = 0;
        int parent = 0, its_group = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d %d", &state, &parent, &its_group) == 3 &&
            its_group == group)
            pids.push_back(std::atoi(name.c_str()));
    }
    return pids;
}

// The command name of a process (its comm: the name it was started by,
// cut to 15 characters).
inline std::string proc_name(const std::string& dir) {
    std::string name = proc_text(dir + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

}  // namespace testsupport
