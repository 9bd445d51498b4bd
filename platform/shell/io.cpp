/*
 * Carries the interpreter's output, its messages and its response to Ctrl-Break. Command output
 * and messages share one write loop, which differs only in whether a break may stop it. A failed
 * write of command output is sorted by errno, and a real failure is recorded by descriptor, so
 * that run.cpp can later decide whether a redirected file keeps its new content. The signal setup
 * has to come before any output, since ignoring SIGPIPE is what turns a vanished reader into an
 * EPIPE result.
 */
#include "platform/shell/io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/host/lookup/drives.h"
#include "platform/host/core/errors.h"
#include "platform/host/process/messages.h"
#include "platform/host/lookup/paths.h"
#include "platform/host/process/system.h"

namespace shell {

volatile std::sig_atomic_t interrupted = 0;

namespace {

// The descriptors whose writing failed. The interpreter runs one line,
// whose redirected files stay open until its commands are done, so no
// other file takes their numbers meanwhile.
std::vector<int>& failed_outputs() {
    static std::vector<int> fds;
    return fds;
}

// Runs between any two instructions of the program, so it only stores a flag and leaves ending the
// process to main.
void on_break(int) { interrupted = 1; }

std::string& name_storage() {
    static std::string name = "cmd.exe";
    return name;
}

// write(2) of all of text; errno is kept for the caller.
bool write_fully(int fd, std::string_view text, bool stop_on_break) {
    // A write may take only part of the text: if 4 of 10 bytes go out, the next round starts at
    // the fifth. Empty text succeeds without a call.
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            // The flag is consulted only when a write fails with EINTR. Messages pass false and
            // are retried even after a break.
            if (errno == EINTR && !(stop_on_break && interrupted)) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

void install_signal_handlers() {
    struct sigaction old {};
    // With a null new action, sigaction only reads the current one.
    if (::sigaction(SIGINT, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) host::install_break_handler(on_break);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

void exit_interrupted() {
    // The default action must be back and SIGINT unblocked before raise; otherwise the handler
    // would just set the flag again, or the signal would stay pending.
    struct sigaction deflt {};
    deflt.sa_handler = SIG_DFL;
    sigemptyset(&deflt.sa_mask);
    ::sigaction(SIGINT, &deflt, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(SIGINT);
    ::_exit(130);  // where SIGINT can't end the process
}

void set_program_name(const char* argv0) {
    // "/opt/bin/cmd.exe" gives "cmd.exe"; a null, empty or slash-ended argument keeps the earlier
    // name.
    std::string_view name = argv0 != nullptr ? argv0 : "";
    std::size_t slash = name.rfind('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (!name.empty()) name_storage() = std::string(name);
}

const std::string& program_name() { return name_storage(); }

Written write_all(int fd, std::string_view text) {
    if (write_fully(fd, text, true)) return Written::kOk;
    // Saved first, because building and writing the message below can change errno.
    int err = errno;
    if (err == EINTR) return Written::kInterrupted;
    // EAGAIN: a pipe to a command that reads nothing is full (run.cpp).
    if (err == EPIPE || err == EAGAIN) return Written::kReaderGone;
    note_output_failed(fd);
    std::string line = program_name() + ": could not write standard output: " + std::strerror(err) + "\n";
    (void)write_fully(STDERR_FILENO, line, false);
    return Written::kFailed;
}

bool output_failed(int fd) {
    // Looked up by number, so finish_stages asks before finish_file resets the descriptor to -1.
    const std::vector<int>& fds = failed_outputs();
    return std::find(fds.begin(), fds.end(), fd) != fds.end();
}

void note_output_failed(int fd) {
    if (!output_failed(fd)) failed_outputs().push_back(fd);
}

void message(std::string_view text) {
    std::string line(text);
    line += '\n';
    (void)write_fully(STDERR_FILENO, line, false);
}

void message(std::string_view text, std::string_view name) {
    std::string line(text);
    line += " - ";
    line += host::shown(name);
    message(line);
}

std::string code_text(int code, std::string_view dos_path) {
    switch (code) {
        case host::kFileNotFound:
            return "File not found";
        case host::kPathNotFound:
        case host::kInvalidDrive:
            // A missing path on an unmapped drive is reported as the drive's fault; without a
            // path, the code alone decides.
            if (!dos_path.empty() && !host::drive_mapped(host::normalise(dos_path).drive))
                return "Invalid drive";
            return code == host::kPathNotFound ? "Path not found" : "Invalid drive";
        case host::kTooManyOpenFiles:
            return "Too many open files";
        case host::kAccessDenied:
            return "Access denied";
        case host::kInvalidHandle:
            return "Invalid handle";
        case host::kNotEnoughMemory:
            return "Insufficient memory";
        case host::kNotSameDevice:
            return "Not same device";
        case host::kWriteProtect:
            return "Write protect error";
        case host::kNotReady:
            return "Drive not ready";
        case host::kWriteFault:
            return "Write fault";
        case host::kGeneralFailure:
            return "General failure";
        case host::kSharingViolation:
            return "Sharing violation";
        case host::kLockViolation:
            return "Lock violation";
        case host::kInvalidParameter:
            return "Invalid parameter";
        case host::kDiskFull:
            return "Insufficient disk space";
        default:
            return "Unexpected error " + std::to_string(code);
    }
}

}  // namespace shell
