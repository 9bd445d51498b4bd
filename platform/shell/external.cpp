#include "platform/shell/external.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>

#include "platform/host/entries/attributes.h"
#include "platform/host/core/descriptors.h"
#include "platform/host/lookup/drives.h"
#include "platform/host/core/names.h"
#include "platform/host/lookup/paths.h"
#include "platform/host/searches/search.h"
#include "platform/shell/specs.h"

extern char** environ;

namespace shell {

namespace {

// The regular-file test matters because directories usually carry execute permission too and would
// pass access alone. stat follows links, so a link to a program counts.
bool executable_file(const std::string& host_path) {
    struct stat st {};
    return ::stat(host_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(host_path.c_str(), X_OK) == 0;
}

// Changes only ASCII letters, whatever the locale, so the bytes of a UTF-8 name pass through
// unharmed.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The outer loop runs over spellings and the inner one over directories, so an exact match late in
// PATH beats a lower-case match early in it. LS.EXE is tried as LS.EXE, ls.exe and ls; the size
// test keeps a bare ".exe" from becoming an empty name.
std::string search_path(const std::string& name) {
    std::vector<std::string> candidates{name};
    std::string low = lower(name);
    if (low != name) candidates.push_back(low);
    if (low.size() > 4 && (low.ends_with(".exe") || low.ends_with(".com")))
        candidates.push_back(low.substr(0, low.size() - 4));

    std::string path;
    if (const char* env = std::getenv("PATH")) {
        path = env;
    } else {
        // The first call only asks for the size, which counts the terminating null; the null is
        // cut off again after the second call.
        std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
        path.assign(n, '\0');
        if (n > 0) ::confstr(_CS_PATH, path.data(), n);
        path.resize(path.find('\0'));
    }
    for (const std::string& candidate : candidates) {
        std::size_t i = 0;
        // For "/usr/bin:/bin" (size 13) the entries start at 0 and 9; the last sets i to 14, which
        // ends the loop. An i equal to the size is a last, empty entry.
        while (i <= path.size()) {
            std::size_t j = path.find(':', i);
            if (j == std::string::npos) j = path.size();
            std::string dir = path.substr(i, j - i);
            i = j + 1;
            // An empty or relative entry would be the current directory or
            // one below it: never searched.
            if (dir.empty() || dir[0] != '/') continue;
            std::string full = dir;
            host::append_component(full, candidate);
            if (executable_file(full)) return full;
        }
    }
    return {};
}

// The host path of a DOS path; the text itself on a drive the map doesn't
// name.
std::string host_path_of(std::string_view text) {
    host::DosPath p = host::normalise(text);
    if (!host::drive_mapped(p.drive)) return std::string(text);
    host::HostPath h = host::resolve(p);
    return h.path.empty() ? std::string(text) : h.path;
}

// The names a wildcard word matches; none when nothing does or its
// directory can't be searched.
std::vector<std::string> expand(const std::string& text) {
    // Only the last part of a path may hold wildcards; a pattern in the directory part gives no
    // names, and the word then stays as written.
    std::vector<std::string> out;
    Spec spec = split_spec(text);
    if (!host::has_wildcards(spec.name) || host::has_wildcards(spec.dir)) return out;
    auto started = host::DirSearch::start(text, host::kDirectory);
    if (!started.ok()) return out;
    std::unique_ptr<host::DirSearch> search = started.take();
    std::string dir = spec.dir.empty() ? std::string() : host_path_of(spec.dir);
    std::uint32_t index = 0;
    host::FoundEntry e;
    while (search->next(index, e)) {
        if (e.name == "." || e.name == "..") continue;
        if (!dir.empty()) {
            std::string full = dir;
            host::append_component(full, e.name);
            out.push_back(std::move(full));
        } else if (e.name[0] == '-') {
            out.push_back("./" + std::string(e.name));
        } else {
            out.emplace_back(e.name);
        }
    }
    return out;
}

// Whether a wildcard word that expands to nothing matches entries of its
// directory that the systems hide.
bool matches_hidden(const std::string& text) {
    // The wider mask finds ordinary entries as well as hidden ones, so a true result means "only
    // hidden" just when expand has already come back empty for the same text.
    Spec spec = split_spec(text);
    if (!host::has_wildcards(spec.name) || host::has_wildcards(spec.dir)) return false;
    auto started = host::DirSearch::start(text, host::kDirectory | host::kHidden | host::kSystem);
    if (!started.ok()) return false;
    std::unique_ptr<host::DirSearch> search = started.take();
    std::uint32_t index = 0;
    host::FoundEntry e;
    while (search->next(index, e))
        if (e.name != "." && e.name != "..") return true;
    return false;
}

}  // namespace

std::string find_program(const Word& name) {
    const std::string& text = name.text;
    if (text.empty()) return {};
    if (text[0] == '/') return executable_file(text) ? text : std::string();
    if (is_dos_path(text) || text.find('/') != std::string::npos) {
        host::HostPath h = host::resolve(text);
        // The root is turned away before h.parent is used below, as is anything not found.
        if (h.presence != host::Presence::kFound || h.is_root || !S_ISREG(h.st.st_mode)) return {};
        unsigned bits = host::entry_attributes(h.parent->fd(), h.name.c_str(), h.name, host::entry_stat(h.st));
        // An entry with the system attribute is treated as if it weren't there, even when the host
        // would run it.
        if (bits & host::kSystem) return {};
        return ::access(h.path.c_str(), X_OK) == 0 ? h.path : std::string();
    }
    return search_path(text);
}

// The command must have at least one word, since words[0] is read unchecked.
std::vector<std::string> program_arguments(const Command& command) {
    std::vector<std::string> out;
    out.push_back(command.words[0].text);
    for (std::size_t i = 1; i < command.words.size(); ++i) {
        const Word& w = command.words[i];
        if (host::has_wildcards(w.text)) {
            std::vector<std::string> names;
            // A quoted pattern leaves names empty and so takes the same way as one without
            // matches: the text goes out unchanged, even when it is also a DOS path.
            if (w.wild) names = expand(w.text);
            if (names.empty()) out.push_back(w.text);
            else out.insert(out.end(), names.begin(), names.end());
        } else if (is_dos_path(w.text)) {
            out.push_back(host_path_of(w.text));
        } else {
            out.push_back(w.text);
        }
    }
    return out;
}

std::string hidden_match(const Command& command) {
    for (std::size_t i = 1; i < command.words.size(); ++i) {
        const Word& w = command.words[i];
        if (w.wild && host::has_wildcards(w.text) && expand(w.text).empty() && matches_hidden(w.text))
            return w.text;
    }
    return {};
}

int start_program(const std::string& path, const std::vector<std::string>& argv, const Io& io, pid_t& pid) {
    std::vector<char*> args;
    // The pointers borrow from argv, which must stay unchanged until the spawn returns. The cast
    // only suits the C signature; the strings aren't written to.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (int rc = ::posix_spawn_file_actions_init(&actions)) return rc;
    if (int rc = ::posix_spawnattr_init(&attr)) {
        ::posix_spawn_file_actions_destroy(&actions);
        return rc;
    }
    // From here on the first failure is kept in rc and skips the remaining steps, but control
    // still reaches both destroy calls. These functions return the error number instead of setting
    // errno.
    int rc = 0;
    if (io.in != STDIN_FILENO) rc = ::posix_spawn_file_actions_adddup2(&actions, io.in, STDIN_FILENO);
    if (rc == 0 && io.out != STDOUT_FILENO) rc = ::posix_spawn_file_actions_adddup2(&actions, io.out, STDOUT_FILENO);
    // The interpreter ignores SIGPIPE for itself; its children get the
    // default back, as programs expect.
    sigset_t defaults;
    // An ignored signal stays ignored across exec, so without this a child writing to a closed
    // pipe would get EPIPE instead of being ended.
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &defaults);
    // The signal set above has no effect unless this flag is set.
    if (rc == 0) rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) {
        host::StartingLimit limit;  // the program gets the limit the interpreter was started with
        rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(), environ);
    }
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
    return rc;
}

int wait_program(pid_t pid) {
    int status = 0;
    // A signal that interrupts the wait doesn't end it: the child is waited for until it is reaped
    // or waitpid fails otherwise, which gives 1.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by SIGINT (2) gives 130, the same value as one that exits with 130 itself.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

}  // namespace shell
