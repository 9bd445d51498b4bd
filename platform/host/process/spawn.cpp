#include "platform/host/process/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/host/core/descriptors.h"
#include "platform/host/process/messages.h"
#include "platform/host/process/output.h"
#include "platform/host/process/system.h"

extern char** environ;

namespace host {

namespace {

bool absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string joined(std::string_view dir, std::string_view name) {
    std::string full(dir);
    if (full.empty() || full.back() != '/') full += '/';
    full += name;
    return full;
}

// The libexec folder beside the program's. The program's folder comes from
// /proc/self/exe and holds no link, so ".." can be taken away by its text.
std::string libexec_dir(const std::string& program_dir) {
    return std::filesystem::path(joined(program_dir, "../libexec/ramix")).lexically_normal();
}

bool existing_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool executable_file(const std::string& path) {
    return existing_file(path) && ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// The folders the build's name is looked for in, in order: the program's
// own, the libexec folder beside it, then the absolute folders of PATH.
std::vector<std::string> search_dirs(const InterpreterPlaces& places) {
    std::vector<std::string> dirs;
    if (!places.program_dir.empty()) {
        dirs.push_back(places.program_dir);
        dirs.push_back(libexec_dir(places.program_dir));
    }
    if (places.path != nullptr) {
        std::string_view rest(places.path);
        while (true) {
            std::size_t colon = rest.find(':');
            std::string_view dir = rest.substr(0, colon);
            if (absolute(dir)) dirs.emplace_back(dir);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    return dirs;
}

std::string own_folder() {
    std::string target(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return {};
    target.resize(static_cast<std::size_t>(n));
    std::size_t slash = target.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? std::string("/") : target.substr(0, slash);
}

// The child's environment: the program's own, with the verify flag as it
// stands now.
std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        if (std::strncmp(*entry, "VERIFY=", 7) != 0) env.emplace_back(*entry);
    env.emplace_back(verify_flag() ? "VERIFY=ON" : "VERIFY=OFF");
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (std::string& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

// Whether the process has said that it can't run commands: it says so
// once per run, since every later command would fail the same way.
struct CannotRunNotice {
    bool told = false;

    void tell(const std::string& why) {
        if (told) return;
        told = true;
        warn("cannot run commands: %s", why.c_str());
    }
};

CannotRunNotice cannot_run;

}  // namespace

InterpreterPlaces interpreter_places(std::string_view name) {
    InterpreterPlaces places;
    places.comspec = std::getenv("COMSPEC");
    places.name = name;
    places.program_dir = own_folder();
    places.path = std::getenv("PATH");
    return places;
}

std::string find_interpreter(const InterpreterPlaces& places) {
    if (places.comspec != nullptr && absolute(places.comspec) && existing_file(places.comspec))
        return places.comspec;
    for (const std::string& dir : search_dirs(places)) {
        std::string candidate = joined(dir, places.name);
        if (executable_file(candidate)) return candidate;
    }
    return {};
}

std::string describe_lookup(const InterpreterPlaces& places) {
    std::string text;
    if (places.comspec == nullptr)
        text = "COMSPEC is not set";
    else if (!absolute(places.comspec))
        text = "COMSPEC is not a full host path (" + shown(places.comspec) + ")";
    else
        text = "COMSPEC names no file (" + shown(places.comspec) + ")";
    text += ", and no ";
    text += places.name;
    text += " is";
    if (!places.program_dir.empty())
        text += " in " + shown(places.program_dir) + ", " +
                shown(libexec_dir(places.program_dir)) + " or";
    text += " in a folder of PATH";
    if (places.path != nullptr)
        text += " (" + shown(places.path) + ")";
    else
        text += ", which is not set";
    return text;
}

namespace {

// The hooks registered, in the order of registration.
struct Hooks {
    static constexpr int kMost = 4;
    ChildHooks each[kMost] = {};
    int count = 0;
};

Hooks& hooks() {
    static Hooks h;
    return h;
}

void run_hooks(void (*ChildHooks::*which)()) {
    const Hooks& h = hooks();
    for (int i = 0; i < h.count; ++i)
        if (h.each[i].*which != nullptr) (h.each[i].*which)();
}

}  // namespace

void on_child_run(const ChildHooks& child_hooks) {
    Hooks& h = hooks();
    if (h.count < Hooks::kMost) h.each[h.count++] = child_hooks;
}

OrErrno<int> run_interpreter(std::string_view name, const char* line) {
    InterpreterPlaces places = interpreter_places(name);
    std::string interpreter = find_interpreter(places);
    if (line == nullptr) return interpreter.empty() ? 0 : 1;
    if (interpreter.empty()) {
        cannot_run.tell("no command interpreter: " + describe_lookup(places));
        return failure(ENOENT);
    }

    // A program started with SIGCHLD ignored has its children reaped by the
    // system, and could not wait for them.
    struct sigaction chld {};
    if (::sigaction(SIGCHLD, nullptr, &chld) == 0 && chld.sa_handler == SIG_IGN) {
        chld.sa_handler = SIG_DFL;
        ::sigaction(SIGCHLD, &chld, nullptr);
    }

    std::vector<std::string> args{interpreter, "/c", line};
    std::vector<std::string> env = child_environment();
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);

    // The child starts with no signal blocked, and with Ctrl-Break acting
    // on it even where the program was started with it ignored; SIGIO, where
    // the sharing probe set it aside, and the pipe signal, which the
    // program ignores for its own output, are back at their defaults too.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    if (lease_signal_ignored()) sigaddset(&defaults, SIGIO);
    if (pipe_signal_ignored()) sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    run_hooks(&ChildHooks::before_start);
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = 0;
    int err;
    {
        // The interpreter and what it runs get the limit on open
        // descriptors the program was started with, not the one it raised.
        StartingLimit limit;
        err = ::posix_spawn(&pid, interpreter.c_str(), nullptr, &attr, argv.data(), envp.data());
    }
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        cannot_run.tell("could not start the command interpreter " + shown(interpreter) + ": " +
                        std::strerror(err));
        return failure("posix_spawn", err);
    }

    // Ctrl-Break breaks the wait off (EINTR); the child has it too and
    // ends, or not, as it chooses. Either way it is waited for.
    int status = 0;
    int wait_error = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            wait_error = errno;
            break;
        }
    }
    run_hooks(&ChildHooks::after_end);
    if (wait_error != 0) return failure("waitpid", wait_error);
    return status;
}

}  // namespace host
