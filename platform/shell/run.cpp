#include "platform/shell/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/core/errors.h"
#include "platform/host/entries/fileops.h"
#include "platform/host/process/messages.h"
#include "platform/host/core/names.h"
#include "platform/shell/external.h"
#include "platform/shell/internal.h"
#include "platform/shell/io.h"
#include "platform/shell/parse.h"

namespace shell {

namespace {

struct OpenRedirect {
    int fd = -1;
    std::string path;
    bool written = false;
};

struct Stage {
    const Command* command = nullptr;
    Io io;
    std::vector<OpenRedirect> files;
    bool ready = true;      // its redirections are open and its program found
    bool internal = false;
    std::string program;
    pid_t pid = -1;
    int status = 0;
};

// The devices a redirection may name: NUL, where output goes nowhere and
// input ends at once, and CON, the interpreter's own input or output.
int open_device(std::string_view target, RedirectKind kind, int& fd) {
    std::string name;
    for (char c : target) name += host::fold(c);
    if (!name.empty() && name.back() == ':') name.pop_back();
    if (name == "NUL") {
        fd = ::open("/dev/null", (kind == RedirectKind::kIn ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    } else if (name == "CON") {
        fd = ::fcntl(kind == RedirectKind::kIn ? STDIN_FILENO : STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    } else {
        return -1;
    }
    return fd >= 0 ? host::kOk : host::error_from_errno(errno);
}

// A file opened for a redirection becomes a program's standard input or
// output, whose status flags that program sees: it gets them as the
// host's shells give them, blocking (the host opens every file with
// O_NONBLOCK, which changes nothing for a plain file) and with the flags
// asked for added. rc is the open's result; on a failure here the file is
// closed again.
int as_standard_stream(int rc, int& fd, int add) {
    if (rc != host::kOk) return rc;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && ::fcntl(fd, F_SETFL, (flags & ~O_NONBLOCK) | add) == 0) return host::kOk;
    rc = host::error_from_errno(errno);
    host::code_of(host::close_file(fd, false));
    fd = -1;
    return rc;
}

// The code of an open, whose descriptor goes to fd.
int opened_into(const host::OrErrno<int>& opened, int& fd) {
    fd = opened.ok() ? *opened : -1;
    return host::code_of(opened);
}

int created_into(const host::OrErrno<host::Created>& made, int& fd) {
    fd = made.ok() ? made->fd : -1;
    return host::code_of(made);
}

// Opens the file of one redirection: '<' as an existing file to read, '>'
// created or replaced by the systems' rules, '>>' opened to append to,
// or created when missing. What '>' writes, and '>>' where the file was
// missing, is new content (host::create_file): the name holds the old
// file, or nothing, until finish_file gives it the command's output.
int open_redirect(const Redirect& r, OpenRedirect& out) {
    const std::string& target = r.target.text;
    out.path = target;
    out.written = r.kind != RedirectKind::kIn;
    int rc = open_device(target, r.kind, out.fd);
    if (rc != -1) return rc;
    switch (r.kind) {
        case RedirectKind::kIn:
            rc = opened_into(host::open_file(target, host::Access::kRead), out.fd);
            break;
        case RedirectKind::kOut:
            rc = created_into(host::create_file(target), out.fd);
            break;
        case RedirectKind::kAppend:
            // Appending writes into the existing file itself, by its
            // nature: a run killed meanwhile may leave part of the new tail.
            rc = opened_into(host::open_file(target, host::Access::kWrite), out.fd);
            if (rc != host::kFileNotFound) return as_standard_stream(rc, out.fd, O_APPEND);
            rc = created_into(host::create_file(target), out.fd);
            break;
        default:
            return host::kInvalidFunction;
    }
    return as_standard_stream(rc, out.fd, 0);
}

constexpr char kOntoItself[] = "The file cannot be copied onto itself";

// Whether an output redirection names a file the command itself reads:
// looked at before any redirection is opened, so that the file is left
// as it was.
bool writes_what_it_reads(const Command& command) {
    for (const Redirect& r : command.redirects)
        if (r.kind != RedirectKind::kIn && reads_entry(command, r.target.text)) return true;
    return false;
}

void close_if_open(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

using Pipes = std::vector<std::array<int, 2>>;

// The pipes between n commands; false, every one closed again and the
// failure said, when one can't be made.
bool make_pipes(std::size_t n, Pipes& pipes) {
    pipes.assign(n - 1, {-1, -1});
    for (auto& p : pipes) {
        if (::pipe2(p.data(), O_CLOEXEC) == 0) continue;
        message(program_name() + ": could not make a pipe: " + std::strerror(errno));
        for (auto& q : pipes) {
            close_if_open(q[0]);
            close_if_open(q[1]);
        }
        return false;
    }
    return true;
}

// A stage that won't run: its status is a failure.
void refuse(Stage& s) {
    s.ready = false;
    s.status = 1;
}

// Closes a redirected file once its command is done: a file written as
// new content gets its name, and so what the command wrote, unless keep
// is false, when it is dropped and the name keeps what it held. False,
// the failure said, where it could not be closed whole or named.
bool finish_file(OpenRedirect& file, bool keep) {
    if (file.fd < 0) return true;
    int fd = std::exchange(file.fd, -1);
    host::Status closed = !keep && host::has_no_name(fd) ? host::discard_file(file.path, fd)
                                                          : host::close_file(fd, file.written);
    int rc = host::code_of(closed);
    if (rc == host::kOk) return true;
    message(code_text(rc, file.path), file.path);
    return false;
}

// Opens a stage's redirections, in the order written, the last of each
// kind counting; false, the failure said, when one can't be opened. An
// output redirection that a later one overrides gets no output: its
// file is finished, empty, before the next is opened, so that a later
// one of the same name replaces that file, as written.
bool open_redirects(Stage& s) {
    for (const Redirect& r : s.command->redirects) {
        if (r.kind != RedirectKind::kIn) {
            for (OpenRedirect& earlier : s.files)
                if (earlier.written && earlier.fd == s.io.out && !finish_file(earlier, true)) return false;
        }
        OpenRedirect file;
        int rc = open_redirect(r, file);
        if (rc != host::kOk) {
            message(code_text(rc, file.path), file.path);
            return false;
        }
        (r.kind == RedirectKind::kIn ? s.io.in : s.io.out) = file.fd;
        s.files.push_back(std::move(file));
    }
    return true;
}

// Readies one stage: its redirections open and, for a program, the
// program found. A stage that can't run is refused, the reason said.
void prepare_stage(Stage& s) {
    if (writes_what_it_reads(*s.command)) {
        message(kOntoItself);
        refuse(s);
        return;
    }
    if (!open_redirects(s)) {
        refuse(s);
        return;
    }
    if (s.command->words.empty()) return;  // redirections alone
    s.internal = is_internal(*s.command);
    if (s.internal) return;
    s.program = find_program(s.command->words[0]);
    if (s.program.empty()) {
        message("Bad command or file name", s.command->words[0].text);
        refuse(s);
    } else if (std::string word = hidden_match(*s.command); !word.empty()) {
        message(code_text(host::kFileNotFound), word);
        refuse(s);
    }
}

// The host programs start first, all of them, so that a pipe's reader is
// there while its writer writes.
void start_programs(std::vector<Stage>& stages) {
    for (Stage& s : stages) {
        if (!s.ready || s.internal || s.program.empty() || interrupted) continue;
        int rc = start_program(s.program, program_arguments(*s.command), s.io, s.pid);
        if (rc != 0) {
            message(std::string("Cannot execute ") + host::shown(s.command->words[0].text) + ": " +
                    std::strerror(rc));
            refuse(s);
        }
    }
}

// The interpreter keeps only the pipe ends its own commands use: a pipe
// whose reader is a program, or nobody, then ends in EPIPE for its writer
// when the reader goes. An internal command writing to another (they run
// one after the other) writes without waiting, so what the second doesn't
// read can't hold the first.
void keep_own_pipe_ends(const std::vector<Stage>& stages, Pipes& pipes) {
    for (std::size_t i = 0; i + 1 < stages.size(); ++i) {
        const Stage& writer = stages[i];
        const Stage& reader = stages[i + 1];
        bool keep_write = writer.ready && writer.internal && writer.io.out == pipes[i][1];
        bool keep_read = reader.ready && reader.internal && reader.io.in == pipes[i][0];
        if (!keep_write) close_if_open(pipes[i][1]);
        if (!keep_read) close_if_open(pipes[i][0]);
        if (keep_write && keep_read) {
            int flags = ::fcntl(pipes[i][1], F_GETFL);
            if (flags >= 0) ::fcntl(pipes[i][1], F_SETFL, flags | O_NONBLOCK);
        }
    }
}

// The internal commands, one after the other. What one wrote to the next
// command ends with it; what it was given to read is left.
void run_internals(std::vector<Stage>& stages, Pipes& pipes) {
    std::size_t n = stages.size();
    for (std::size_t i = 0; i < n; ++i) {
        Stage& s = stages[i];
        if (s.ready && s.internal && !interrupted) s.status = run_internal(*s.command, s.io);
        if (i + 1 < n) close_if_open(pipes[i][1]);
        if (i > 0) close_if_open(pipes[i - 1][0]);
    }
}

// Waits for the programs and then closes the redirected files: a file's
// command is done only once its program has ended, whatever its own
// close. New content is named whatever the command's status (its output
// is what it wrote), but not when an internal command could not write
// it, nor after Ctrl-Break, which ends the run with the old files whole.
// A file that can't be closed whole or named fails its stage.
void finish_stages(std::vector<Stage>& stages) {
    for (Stage& s : stages) {
        if (s.pid > 0) s.status = wait_program(s.pid);
        for (OpenRedirect& file : s.files) {
            bool keep = !interrupted && !(file.written && output_failed(file.fd));
            if (!finish_file(file, keep)) s.status = 1;
        }
    }
}

}  // namespace

int run_line(std::string_view line) {
    std::vector<Command> commands;
    std::string error;
    if (!parse_line(line, commands, error)) {
        message(error);
        return 1;
    }
    std::size_t n = commands.size();
    Pipes pipes;
    if (!make_pipes(n, pipes)) return 1;
    // Each command reads the pipe before it and writes the one after it,
    // unless its redirections say otherwise.
    std::vector<Stage> stages(n);
    for (std::size_t i = 0; i < n; ++i) {
        Stage& s = stages[i];
        s.command = &commands[i];
        s.io.in = i == 0 ? STDIN_FILENO : pipes[i - 1][0];
        s.io.out = i + 1 == n ? STDOUT_FILENO : pipes[i][1];
        prepare_stage(s);
    }
    start_programs(stages);
    keep_own_pipe_ends(stages, pipes);
    run_internals(stages, pipes);
    finish_stages(stages);
    return stages.back().status;
}

}  // namespace shell
