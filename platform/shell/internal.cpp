#include "platform/shell/internal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/host/entries/attributes.h"
#include "platform/host/lookup/drives.h"
#include "platform/host/core/errors.h"
#include "platform/host/entries/fileops.h"
#include "platform/host/process/messages.h"
#include "platform/host/core/names.h"
#include "platform/host/lookup/paths.h"
#include "platform/host/searches/search.h"
#include "platform/host/process/system.h"
#include "platform/shell/io.h"
#include "platform/shell/specs.h"

namespace shell {

namespace {

constexpr char kMissing[] = "Required parameter missing";
constexpr char kTooMany[] = "Too many parameters";
constexpr char kInvalidSwitch[] = "Invalid switch";
// What a command that was broken off by Ctrl-Break returns; the caller
// ends the interpreter as interrupted.
constexpr int kBroken = 1;

std::string folded(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = host::fold(c);
    return out;
}

bool is_switch(const Word& w) { return !w.quoted && w.text.size() >= 2 && w.text[0] == '/'; }

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool bare_drive(std::string_view text) { return text.size() == 2 && text[1] == ':'; }

// A directory as written, ready to have a name put after it.
std::string dir_prefix(std::string_view dir) {
    std::string out(dir);
    if (!out.empty() && !is_separator(out.back()) && !bare_drive(out)) out += '\\';
    return out;
}

// Whether the text names a directory: one that exists (a link is none),
// a drive ("C:") or a path that ends in a separator.
bool names_directory(std::string_view text) {
    if (text.empty() || bare_drive(text) || is_separator(text.back())) return true;
    if (host::has_wildcards(text)) return false;
    host::HostPath h = host::resolve(text);
    return h.presence == host::Presence::kFound && S_ISDIR(h.st.st_mode);
}

struct Match {
    std::string dir;   // as the pattern wrote it
    std::string name;  // as the host spells it
    host::DosStamp written;
    std::string path() const { return dir + name; }
};

// The entries a name or pattern names, in name order, "." and ".." left
// out. The mask admits plain files, and directories when it holds
// kDirectory; hidden and system entries are never found. 0, or the code
// of a directory that can't be searched.
int find_matches(std::string_view spec, unsigned mask, std::vector<Match>& out) {
    out.clear();
    auto started = host::DirSearch::start(spec, mask);
    if (!started.ok()) return host::code_of(started);
    std::unique_ptr<host::DirSearch> search = started.take();
    std::string dir = split_spec(spec).dir;
    std::uint32_t index = 0;
    host::FoundEntry e;
    while (search->next(index, e)) {
        if (e.name == "." || e.name == "..") continue;
        out.push_back(Match{dir, std::string(e.name), e.written});
    }
    return host::kOk;
}

// Asks on standard error and reads the answer from the command's input:
// true for a line that starts with Y. No input at all is no. An answer
// that didn't come from a terminal is shown after the question, as if
// typed.
bool confirm(const Io& io, std::string_view question) {
    (void)write_all(STDERR_FILENO, question);
    std::string line;
    char c;
    for (;;) {
        ssize_t n = ::read(io.in, &c, 1);
        if (n < 0 && errno == EINTR && !interrupted) continue;
        if (n <= 0 || c == '\n') break;
        line += c;
    }
    if (!::isatty(io.in)) (void)write_all(STDERR_FILENO, host::shown(line) + "\n");
    std::size_t first = line.find_first_not_of(" \t");
    return first != std::string::npos && host::fold(line[first]) == 'Y';
}

// Copies what can be read from in to out. 0, the code of a read or write
// that failed, or -1 when Ctrl-Break broke it off.
int pump(int in, int out) {
    static char buffer[64 * 1024];
    for (;;) {
        if (interrupted) return -1;
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return host::error_from_errno(errno);
        }
        if (n == 0) return host::kOk;
        std::string_view chunk(buffer, static_cast<std::size_t>(n));
        while (!chunk.empty()) {
            ssize_t w = ::write(out, chunk.data(), chunk.size());
            if (w < 0) {
                if (errno == EINTR) {
                    if (interrupted) return -1;
                    continue;
                }
                // A full pipe to a command that reads nothing (run.cpp)
                // is a reader that has gone.
                if (errno == EAGAIN) errno = EPIPE;
                if (errno != EPIPE) note_output_failed(out);
                return host::error_from_errno(errno);
            }
            chunk.remove_prefix(static_cast<std::size_t>(w));
        }
    }
}

// Separates names from switches; only the switches in allowed (upper
// case, each as "/X") are taken. False after a message on an unknown one,
// or on fewer names than least.
bool take_arguments(const std::vector<Word>& words, std::string_view allowed, std::vector<std::string>& names,
                    std::string& switches, std::size_t least = 1) {
    for (std::size_t i = 1; i < words.size(); ++i) {
        const Word& w = words[i];
        if (!is_switch(w)) {
            names.push_back(w.text);
            continue;
        }
        std::string s = folded(w.text);
        bool known = false;
        for (std::size_t at = allowed.find(s); at != std::string_view::npos; at = allowed.find(s, at + 1)) {
            std::size_t end = at + s.size();
            if (end == allowed.size() || allowed[end] == '/') known = true;
        }
        if (!known) {
            message(kInvalidSwitch, w.text);
            return false;
        }
        switches += s;
    }
    if (names.size() < least) {
        message(kMissing);
        return false;
    }
    return true;
}

bool has_switch(const std::string& switches, std::string_view s) {
    for (std::size_t at = switches.find(s); at != std::string::npos; at = switches.find(s, at + 1)) {
        std::size_t end = at + s.size();
        if (end == switches.size() || switches[end] == '/') return true;
    }
    return false;
}

// ---- ECHO -------------------------------------------------------------------

int cmd_echo(const Command& c, const Io& io) {
    std::string text;
    bool dot = c.first_raw.size() > 4 && c.first_raw[4] == '.';
    if (dot) {
        text = c.first_raw.substr(5) + c.rest;
    } else {
        text = c.rest;
        std::size_t first = text.find_first_not_of(" \t");
        text.erase(0, first == std::string::npos ? text.size() : first);
    }
    // What stood before a redirection is followed by blanks that no user
    // means to keep.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    if (!dot) {
        if (text.empty()) text = "ECHO is on";
        else if (std::string f = folded(text); f == "ON" || f == "OFF") return 0;
    }
    text += '\n';
    Written w = write_all(io.out, text);
    return w == Written::kOk || w == Written::kReaderGone ? 0 : 1;
}

// ---- TYPE -------------------------------------------------------------------

// Writes one file to out: 0, 1 after a message, -1 when output can't go on.
int type_one(const std::string& path, const Io& io) {
    host::OrErrno<int> opened = host::open_file(path, host::Access::kRead);
    int rc = host::code_of(opened);
    if (rc != host::kOk) {
        message(code_text(rc, path), path);
        return 1;
    }
    int fd = *opened;
    rc = pump(fd, io.out);
    int err = errno;
    host::code_of(host::close_file(fd, false));
    if (rc == host::kOk) return 0;
    if (rc == -1 || err == EPIPE) return -1;
    message(code_text(rc, path), path);
    return 1;
}

// The files TYPE shows for one of its names: the name itself, or the
// matches of a wildcard in name order. 0, or the code of a wildcard that
// matches nothing or can't be searched.
int type_paths(const std::string& name, std::vector<std::string>& paths) {
    paths.clear();
    if (!host::has_wildcards(name)) {
        paths.push_back(name);
        return host::kOk;
    }
    std::vector<Match> matches;
    int rc = find_matches(name, 0, matches);
    if (rc == host::kOk && matches.empty()) rc = host::kFileNotFound;
    if (rc != host::kOk) return rc;
    for (const Match& m : matches) paths.push_back(m.path());
    return host::kOk;
}

int cmd_type(const Command& c, const Io& io) {
    std::vector<std::string> names;
    std::string switches;
    if (!take_arguments(c.words, "", names, switches)) return 1;
    int status = 0;
    for (const std::string& name : names) {
        std::vector<std::string> paths;
        int found = type_paths(name, paths);
        if (found != host::kOk) {
            message(code_text(found, name), name);
            status = 1;
            continue;
        }
        for (const std::string& path : paths) {
            int rc = type_one(path, io);
            if (rc < 0) return interrupted ? kBroken : status;
            if (rc != 0) status = 1;
        }
    }
    return status;
}

// ---- COPY -------------------------------------------------------------------

bool same_file(const std::string& a, const std::string& b) {
    host::HostPath ha = host::resolve(a);
    host::HostPath hb = host::resolve(b);
    return ha.presence == host::Presence::kFound && hb.presence == host::Presence::kFound &&
           ha.st.st_dev == hb.st.st_dev && ha.st.st_ino == hb.st.st_ino;
}

// Closes a destination that was written whole; a failure to flush it
// (verify on) removes it again, so that it isn't taken for a good copy.
int finish_destination(const std::string& path, int fd) {
    struct stat st {};
    bool known = ::fstat(fd, &st) == 0;
    int rc = host::code_of(host::close_file(fd, true));
    if (rc != host::kOk && known) {
        host::HostPath h = host::resolve(path);
        if (h.presence == host::Presence::kFound && h.st.st_dev == st.st_dev && h.st.st_ino == st.st_ino)
            (void)host::code_of(host::remove_file(path));
    }
    return rc;
}

// Copies the sources into one destination, appended one after the other
// when there are several. True when all of them went; what a failure
// left is removed.
bool copy_into(const std::vector<Match>& sources, const std::string& dest, bool keep_stamp, bool list,
               const Io& io) {
    for (const Match& m : sources) {
        if (same_file(m.path(), dest)) {
            message("File cannot be copied onto itself", m.path());
            return false;
        }
    }
    // The copy has no name until it is complete (see create_copy).
    host::OrErrno<int> made = host::create_copy(dest);
    int rc = host::code_of(made);
    if (rc != host::kOk) {
        message(code_text(rc, dest), dest);
        return false;
    }
    int out = *made;
    for (const Match& m : sources) {
        if (list) {
            Written w = write_all(io.out, m.path() + "\n");
            if (w == Written::kInterrupted) rc = -1;
        }
        if (rc == host::kOk) {
            host::OrErrno<int> opened = host::open_file(m.path(), host::Access::kRead);
            rc = host::code_of(opened);
            if (rc != host::kOk) {
                message(code_text(rc, m.path()), m.path());
                host::code_of(host::discard_file(dest, out));
                return false;
            }
            int in = *opened;
            rc = pump(in, out);
            host::code_of(host::close_file(in, false));
        }
        if (rc != host::kOk) {
            if (rc != -1) message(code_text(rc, dest), dest);
            host::code_of(host::discard_file(dest, out));
            return false;
        }
    }
    if (keep_stamp && sources.size() == 1) (void)host::code_of(host::set_file_stamp(out, sources.front().written));
    rc = finish_destination(dest, out);
    if (rc != host::kOk) {
        message(code_text(rc, dest), dest);
        return false;
    }
    return true;
}

void report_copied(int count, const Io& io) {
    char line[48];
    std::snprintf(line, sizeof line, "%9d file(s) copied\n", count);
    (void)write_all(io.out, line);
}

int cmd_copy(const Command& c, const Io& io) {
    std::vector<std::string> names;
    std::string switches;
    if (!take_arguments(c.words, "/V/Y/-Y/B/A", names, switches)) return 1;
    if (names.size() > 2) {
        message(kTooMany, names[2]);
        return 1;
    }
    if (has_switch(switches, "/V")) host::set_verify_flag(true);

    std::string source = names[0];
    bool list = host::has_wildcards(source);
    if (!list && names_directory(source)) {
        source = dir_prefix(source) + "*.*";
        list = true;
    }
    std::vector<Match> sources;
    int rc = find_matches(source, 0, sources);
    if (rc == host::kOk && sources.empty()) rc = host::kFileNotFound;
    if (rc != host::kOk) {
        message(code_text(rc, names[0]), names[0]);
        report_copied(0, io);
        return 1;
    }

    std::string dest = names.size() > 1 ? names[1] : "";
    int copied = 0;
    bool failed = false;
    if (host::has_wildcards(dest) || names_directory(dest)) {
        // One copy per source, named after it.
        Spec d = host::has_wildcards(dest) ? split_spec(dest) : Spec{dir_prefix(dest), ""};
        for (const Match& m : sources) {
            if (interrupted) break;
            std::string target = d.dir + (d.name.empty() ? m.name : apply_template(d.name, m.name));
            if (list) {
                // The name goes out before its copy, as the systems list them.
                if (write_all(io.out, m.path() + "\n") == Written::kInterrupted) break;
            }
            if (copy_into({m}, target, true, false, io)) ++copied;
            else failed = true;
        }
    } else if (!list) {
        if (copy_into(sources, dest, true, false, io)) ++copied;
        else failed = true;
    } else {
        // Several files into one: appended in name order.
        if (copy_into(sources, dest, false, true, io)) ++copied;
        else failed = true;
    }
    if (interrupted) return kBroken;
    report_copied(copied, io);
    return failed || copied == 0 ? 1 : 0;
}

// ---- DEL, ERASE -------------------------------------------------------------

int cmd_del(const Command& c, const Io& io) {
    std::vector<std::string> names;
    std::string switches;
    if (!take_arguments(c.words, "/Q/P", names, switches)) return 1;
    bool quiet = has_switch(switches, "/Q");
    int status = 0;
    for (const std::string& name : names) {
        std::string spec = name;
        if (!host::has_wildcards(name) && names_directory(name)) spec = dir_prefix(name) + "*.*";
        std::string pattern = split_spec(spec).name;
        if (!quiet && (pattern == "*" || pattern == "*.*") &&
            !confirm(io, "All files in directory will be deleted!\nAre you sure (Y/N)?")) {
            if (interrupted) return kBroken;
            continue;
        }
        std::vector<Match> matches;
        int rc = find_matches(spec, 0, matches);
        if (rc == host::kOk && matches.empty()) rc = host::kFileNotFound;
        if (rc != host::kOk) {
            message(code_text(rc, name), name);
            status = 1;
            continue;
        }
        for (const Match& m : matches) {
            if (interrupted) return kBroken;
            rc = host::code_of(host::remove_file(m.path()));
            if (rc != host::kOk) {
                message(code_text(rc, m.path()), m.path());
                status = 1;
            }
        }
    }
    return status;
}

// ---- REN, RENAME ------------------------------------------------------------

int cmd_ren(const Command& c, const Io&) {
    constexpr char kDuplicate[] = "Duplicate file name or file not found";
    std::vector<std::string> names;
    std::string switches;
    if (!take_arguments(c.words, "", names, switches, 2)) return 1;
    if (names.size() > 2) {
        message(kTooMany, names[2]);
        return 1;
    }
    const std::string& wanted = names[1];
    // The new name is a name only: REN renames where the file is.
    if (wanted.find_first_of("\\/:") != std::string::npos) {
        message("Invalid parameter", wanted);
        return 1;
    }
    std::vector<Match> matches;
    int rc = find_matches(names[0], host::kDirectory, matches);
    if (rc != host::kOk) {
        message(code_text(rc, names[0]), names[0]);
        return 1;
    }
    if (matches.empty()) {
        message(kDuplicate);
        return 1;
    }
    int status = 0;
    for (const Match& m : matches) {
        if (interrupted) return kBroken;
        std::string target = m.dir + (host::has_wildcards(wanted) ? apply_template(wanted, m.name) : wanted);
        rc = host::code_of(host::rename_entry(m.path(), target));
        if (rc == host::kOk) continue;
        status = 1;
        bool taken = host::resolve(target).presence != host::Presence::kLastMissing;
        if (rc == host::kFileNotFound || (rc == host::kAccessDenied && taken)) message(kDuplicate);
        else message(code_text(rc, m.path()), m.path());
    }
    return status;
}

// ---- MD, MKDIR, RD, RMDIR ---------------------------------------------------

int cmd_md(const Command& c, const Io&) {
    std::vector<std::string> names;
    std::string switches;
    if (!take_arguments(c.words, "", names, switches)) return 1;
    int status = 0;
    for (const std::string& name : names) {
        if (host::code_of(host::make_dir(name)) != host::kOk) {
            message("Unable to create directory", name);
            status = 1;
        }
    }
    return status;
}

bool is_current_dir(std::string_view dos_path) {
    host::DosPath p = host::normalise(dos_path);
    const host::Drive* d = host::drive(p.drive);
    if (d == nullptr || p.parts.size() != d->cwd.size()) return false;
    for (std::size_t i = 0; i < p.parts.size(); ++i)
        if (!host::same_name(p.parts[i], d->cwd[i])) return false;
    return true;
}

int cmd_rd(const Command& c, const Io&) {
    std::vector<std::string> names;
    std::string switches;
    if (!take_arguments(c.words, "", names, switches)) return 1;
    int status = 0;
    for (const std::string& name : names) {
        if (is_current_dir(name) && !host::normalise(name).is_root()) {
            message("Attempt to remove current directory", name);
            status = 1;
        } else if (host::code_of(host::remove_dir(name)) != host::kOk) {
            message("Invalid path, not directory, or directory not empty", name);
            status = 1;
        }
    }
    return status;
}

// ---- The table ----------------------------------------------------------------

struct Internal {
    const char* name;
    int (*run)(const Command&, const Io&);
};

constexpr Internal kInternals[] = {
    {"ECHO", cmd_echo},   {"TYPE", cmd_type}, {"COPY", cmd_copy}, {"DEL", cmd_del},
    {"ERASE", cmd_del},   {"REN", cmd_ren},   {"RENAME", cmd_ren}, {"MD", cmd_md},
    {"MKDIR", cmd_md},    {"RD", cmd_rd},     {"RMDIR", cmd_rd},
};

const Internal* find_internal(const Command& c) {
    if (c.words.empty() || c.words[0].quoted) return nullptr;
    std::string name = folded(c.words[0].text);
    // "ECHO." prints what follows the dot, an empty line when nothing does.
    if (name.size() > 4 && name.compare(0, 5, "ECHO.") == 0) return &kInternals[0];
    for (const Internal& i : kInternals)
        if (name == i.name) return &i;
    return nullptr;
}

// Fills one part of a name (before or after its dot) from a template part.
std::string fill(std::string_view pattern, std::string_view part) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char p = pattern[i];
        if (p == '*') {
            if (i < part.size()) out.append(part.substr(i));
            break;
        }
        if (p == '?') {
            if (i < part.size()) out += part[i];
        } else {
            out += p;
        }
    }
    return out;
}

}  // namespace

bool is_internal(const Command& command) { return find_internal(command) != nullptr; }

int run_internal(const Command& command, const Io& io) {
    const Internal* i = find_internal(command);
    return i != nullptr ? i->run(command, io) : 1;
}

bool reads_entry(const Command& command, std::string_view target) {
    const Internal* i = find_internal(command);
    if (i == nullptr || i->run != cmd_type) return false;
    std::vector<std::string> paths;
    for (std::size_t k = 1; k < command.words.size(); ++k) {
        if (is_switch(command.words[k]) || type_paths(command.words[k].text, paths) != host::kOk) continue;
        for (const std::string& path : paths)
            if (host::same_entry(path, target)) return true;
    }
    return false;
}

std::string apply_template(std::string_view pattern, std::string_view name) {
    std::size_t pdot = pattern.rfind('.');
    if (pdot == std::string_view::npos) return fill(pattern, name);
    std::size_t ndot = name.rfind('.');
    std::string_view base = ndot == std::string_view::npos ? name : name.substr(0, ndot);
    std::string_view ext = ndot == std::string_view::npos ? std::string_view() : name.substr(ndot + 1);
    std::string out = fill(pattern.substr(0, pdot), base);
    std::string tail = fill(pattern.substr(pdot + 1), ext);
    if (!tail.empty()) out += "." + tail;
    return out;
}

}  // namespace shell
