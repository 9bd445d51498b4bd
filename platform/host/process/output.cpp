#include "platform/host/process/output.h"

#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>

#include "platform/host/process/system.h"

namespace host {

namespace {

// The process's standard streams once guarded. guarded says that stdout
// writes through out (and stderr through err, where that stream could be
// made); until then out and err are unused, stdout_error asks the C
// library, and pipe_set_aside is false. Set once, by guard_output, on the
// program's own thread; out.error only grows from 0 to the first failure.
struct GuardedStreams {
    OutputState out;
    OutputState err;
    bool guarded = false;
    bool pipe_set_aside = false;  // SIGPIPE was at its default before
};

GuardedStreams streams;

// Set just before the run ends abruptly: a flush made on the way out (a
// sanitizer's _exit flushes the streams) writes nothing more, where it
// would come back here and end the run again, over and over.
bool ending_abruptly = false;

// Waits until fd takes more. Once a signal that ends the run has come,
// there is no wait: where fd has no room, the run ends here. The signals
// are let in for the wait alone (ppoll), so that one that comes just
// before it is not missed. False when the wait itself fails.
bool wait_for_room(int fd) {
    sigset_t ends, old;
    sigemptyset(&ends);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ends, signal);
    ::pthread_sigmask(SIG_BLOCK, &ends, &old);
    pollfd p{fd, POLLOUT, 0};
    const timespec none{};
    int ready;
    do {
        bool ending = end_signal_came();
        ready = ::ppoll(&p, 1, ending ? &none : nullptr, &old);
        if (ready == 0 && ending) {
            ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
            ending_abruptly = true;
            end_abruptly(fd);
        }
    } while (ready < 0 && errno == EINTR);
    int err = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return ready >= 0;
}

// The stream's write function: everything or -1. A partial result would
// make the C library drop the rest of its buffer.
//
// A pipe, a socket or a terminal can make a write wait for as long as its
// reader likes. There the stream waits for room first (wait_for_room),
// where a signal that ends the run ends it, and then writes at most
// PIPE_BUF bytes, which a pipe with room takes without a wait. Elsewhere
// (a file, a device that takes everything) a write never waits for
// another process; the program comes to its next point where it ends in
// order, and what it writes on the way there goes out.
ssize_t write_all(void* cookie, const char* data, std::size_t size) {
    auto* state = static_cast<OutputState*>(cookie);
    if (ending_abruptly) {
        errno = EINTR;
        return -1;
    }
    std::size_t done = 0;
    while (state->error == 0 && done < size) {
        std::size_t part = size - done;
        if (state->can_wait) {
            if (!wait_for_room(state->fd)) {
                state->error = errno;
                break;
            }
            part = std::min<std::size_t>(part, PIPE_BUF);
        }
        ssize_t n = ::write(state->fd, data + done, part);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            // Interrupted before anything went out: write it again.
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_for_room(state->fd)) state->error = errno;
        } else {
            // A write of something that takes nothing would loop forever.
            state->error = n == 0 ? EIO : errno;
        }
    }
    if (state->error == 0) return static_cast<ssize_t>(size);
    errno = state->error;
    return -1;
}

}  // namespace

OrErrno<std::FILE*> open_guarded_output(OutputState& state, Buffering buffering) {
    struct stat st {};
    state.can_wait = ::fstat(state.fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || ::isatty(state.fd));
    cookie_io_functions_t functions{};
    functions.write = write_all;
    std::FILE* stream = ::fopencookie(&state, "w", functions);
    if (stream == nullptr) return failure("fopencookie", errno);
    // Left to itself, the C library would never line-buffer a stream that
    // has no descriptor of its own. It allocates the buffer (BUFSIZ) and
    // frees it when the stream is closed.
    if (buffering == Buffering::kNone)
        std::setvbuf(stream, nullptr, _IONBF, 0);
    else
        std::setvbuf(stream, nullptr, buffering == Buffering::kLines || ::isatty(state.fd) ? _IOLBF : _IOFBF, BUFSIZ);
    return stream;
}

void guard_output() {
    if (streams.guarded) return;
    std::fflush(stdout);
    streams.out.fd = STDOUT_FILENO;
    OrErrno<std::FILE*> out = open_guarded_output(streams.out, Buffering::kAsStdout);
    if (!out.ok()) return;
    stdout = *out;
    streams.guarded = true;
    // Messages too: a break that comes while one is written would
    // otherwise drop it, as the C library's stderr drops an interrupted
    // write. Unbuffered like the stderr it stands for.
    streams.err.fd = STDERR_FILENO;
    if (OrErrno<std::FILE*> err = open_guarded_output(streams.err, Buffering::kNone); err.ok()) stderr = *err;
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (::sigaction(SIGPIPE, &ignore, &old) == 0) streams.pipe_set_aside = old.sa_handler == SIG_DFL;
}

// The buffering of a stream is set before its first write, so stdout is
// made anew over the same state and the old stream closed, which closes
// no descriptor: the stream has no close function.
void write_stdout_by_lines() {
    if (!streams.guarded) return;
    std::fflush(stdout);
    OrErrno<std::FILE*> lines = open_guarded_output(streams.out, Buffering::kLines);
    if (!lines.ok()) return;
    std::FILE* blocks = stdout;
    stdout = *lines;
    std::fclose(blocks);
}

bool pipe_signal_ignored() { return streams.pipe_set_aside; }

int stdout_error() {
    if (streams.guarded) return streams.out.error;
    return std::ferror(stdout) ? EIO : 0;
}

bool stdout_reader_gone() {
    if (!streams.guarded) return false;
    if (streams.out.error != 0) return streams.out.error == EPIPE;
    struct stat st {};
    if (::fstat(streams.out.fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return false;
    // A pipe whose reader has closed it polls as an error, a socket whose
    // peer has as a hang-up.
    pollfd p{streams.out.fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLERR | POLLHUP))) return false;
    streams.out.error = EPIPE;
    return true;
}

}  // namespace host
