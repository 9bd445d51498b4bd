/*
 * Holds the process's verify flag and sets its signal handlers. The flag is read from the
 * environment on first use, and again after forget_verify_flag; a value set in between stands
 * without the environment being consulted.
 */
#include "platform/host/process/system.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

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

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

namespace {

void catch_signal(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Without SA_RESTART, a blocking read or wait fails with EINTR when the signal comes.
    action.sa_flags = 0;
    ::sigaction(signal, &action, nullptr);
}

}  // namespace

void install_break_handler(void (*handler)(int)) { catch_signal(SIGINT, handler); }

void install_end_handler(void (*handler)(int)) {
    for (int signal : {SIGTERM, SIGHUP}) {
        struct sigaction now {};
        // A signal the process was started with ignored, as under nohup, stays ignored.
        if (::sigaction(signal, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
        catch_signal(signal, handler);
    }
}

}  // namespace host
