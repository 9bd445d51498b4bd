#include "platform/host/process/system.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/host/core/names.h"

namespace host {

namespace {

// -1 until first read from the environment.
volatile std::sig_atomic_t verify_state = -1;

}  // namespace

bool verify_flag() {
    if (verify_state < 0) {
        const char* env = std::getenv("VERIFY");
        bool on = env != nullptr && same_name(env, "ON");
        // A signal handler may have set it meanwhile; its word counts.
        if (verify_state < 0) verify_state = on ? 1 : 0;
    }
    return verify_state == 1;
}

// A single store to a volatile sig_atomic_t, so a signal handler may call this.
void set_verify_flag(bool on) noexcept { verify_state = on ? 1 : 0; }

void forget_verify_flag() { verify_state = -1; }

bool decimal_setting(std::string_view text, unsigned most, unsigned& value) {
    unsigned n = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || n > most) return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (text.empty() || n > most) return false;
    value = n;
    return true;
}

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

std::uint64_t monotonic_ms() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

int process_id() { return static_cast<int>(::getpid()); }

bool process_runs(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

std::uint64_t progress_after_ms() {
    constexpr std::uint64_t kDefault = 1000;
    const char* env = std::getenv("RAMIX_PROGRESS_AFTER");
    if (env == nullptr || *env < '0' || *env > '9') return kDefault;
    char* end = nullptr;
    unsigned long long value = std::strtoull(env, &end, 10);
    return *end == '\0' ? value : kDefault;
}

namespace {

// Sets signal's handler (or SIG_IGN), without SA_RESTART; false where the
// host refuses.
bool set_handler(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    return ::sigaction(signal, &action, nullptr) == 0;
}

// The handlers the caller gave, for the signals that end a run; each is
// called by one of the layer's own, which notes first that the signal
// came. Set before the handler is installed, never changed while it can
// run.
struct EndSignals {
    void (*on_break)(int) = nullptr;  // SIGINT
    void (*on_end)(int) = nullptr;    // SIGTERM, SIGHUP
    volatile std::sig_atomic_t came = 0;
};

EndSignals end_signals;

void took_break(int signal) {
    end_signals.came = 1;
    end_signals.on_break(signal);
}

void took_end(int signal) {
    end_signals.came = 1;
    end_signals.on_end(signal);
}

}  // namespace

void install_break_handler(void (*handler)(int)) {
    end_signals.on_break = handler;
    set_handler(SIGINT, took_break);
}

void install_end_handler(void (*handler)(int)) {
    end_signals.on_end = handler;
    for (int signal : {SIGTERM, SIGHUP}) {
        struct sigaction now {};
        if (::sigaction(signal, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
        set_handler(signal, took_end);
    }
}

bool end_signal_came() noexcept { return end_signals.came != 0; }

namespace {

// What end_abruptly does. Registered at start, read only at the end.
struct AbruptEnd {
    static constexpr int kMost = 4;
    void (*hooks[kMost])() = {};
    int count = 0;
    const char* message = nullptr;
    bool ending = false;  // a hook that ends up here again goes at once
};

AbruptEnd abrupt;

}  // namespace

void on_abrupt_end(void (*hook)()) {
    if (abrupt.count < AbruptEnd::kMost) abrupt.hooks[abrupt.count++] = hook;
}

void set_abrupt_end_message(const char* line) { abrupt.message = line; }

void end_abruptly(int waited_fd) {
    if (!abrupt.ending) {
        abrupt.ending = true;
        for (int i = 0; i < abrupt.count; ++i) abrupt.hooks[i]();
        // One write, of a line far shorter than what a pipe takes at once,
        // and only where it can go now: a pipe that a wait could not get
        // past loses the message instead. A terminal that takes less than
        // poll promised is broken off by the next signal.
        pollfd p{STDERR_FILENO, POLLOUT, 0};
        if (abrupt.message != nullptr && waited_fd != STDERR_FILENO && ::poll(&p, 1, 0) == 1 &&
            (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP)))
            (void)!::write(STDERR_FILENO, abrupt.message, std::strlen(abrupt.message));
    }
    ::_exit(1);
}

namespace {

bool lease_signal_set_aside = false;

}  // namespace

// Were another process to open the file for writing while the probe holds
// its lease, the kernel would tell this one with a signal: SIGIO, unless
// the descriptor names another, and SIGIO's default action ends the
// process. Nothing here uses SIGIO, so from the first probe on it is
// ignored, which costs no call per probe; a child started afterwards gets
// it back at its default (see lease_signal_ignored). Where SIGIO has a
// handler already, or can't be ignored, each descriptor sends SIGURG
// instead, which is ignored unless a handler is set.
bool ignore_lease_signal() {
    static const bool ignored = [] {
        struct sigaction now {};
        if (::sigaction(SIGIO, nullptr, &now) != 0) return false;
        if (now.sa_handler == SIG_IGN && !(now.sa_flags & SA_SIGINFO)) return true;
        if (now.sa_handler != SIG_DFL || (now.sa_flags & SA_SIGINFO)) return false;
        if (!set_handler(SIGIO, SIG_IGN)) return false;
        lease_signal_set_aside = true;
        return true;
    }();
    return ignored;
}

bool lease_signal_ignored() { return lease_signal_set_aside; }

}  // namespace host
