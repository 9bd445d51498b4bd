// Standard output and error that lose nothing to an interrupted write and keeps
// the reason of a write that really failed.
//
// The interrupt handler is installed without SA_RESTART, so that waits for
// input or a child break off. A write to a full pipe or a slow terminal is
// broken off the same way, and the C library's own stdout then drops what
// it had buffered. A guarded stream goes on writing instead, and only a
// real failure ends its writes, or a signal that ends the run while a
// write waits for a reader: the run then ends at once (end_abruptly in
// system.h), since the wait may never end.
#pragma once

#include <cstdio>

#include "platform/host/core/result.h"

namespace host {

// One guarded stream: the descriptor it writes and the errno of its first
// failed write (0 while none has failed). After a failure the stream
// writes nothing more, so that what arrives is a whole prefix of the
// output rather than a listing with a hole in it.
struct OutputState {
    int fd = -1;
    int error = 0;
    bool can_wait = false;  // a pipe, socket or terminal: set by the open
};

enum class Buffering {
    kAsStdout,  // line by line on a terminal, in blocks otherwise
    kLines,     // line by line wherever it goes
    kNone,      // each write goes out at once, as stderr's do
};

// A stream for writing over state.fd, buffered as asked. Its writes go
// on after EINTR and after partial writes, wait on a non-blocking
// descriptor that is full, and record any other failure in state.error.
// A signal that ends the run (end_signal_came), where it comes while a
// write waits for a pipe, socket or terminal to take more, or before such
// a wait, ends the process there (end_abruptly), with nothing more
// written to the descriptor. state must outlive the stream. The errno of
// why no stream can be made otherwise.
OrErrno<std::FILE*> open_guarded_output(OutputState& state, Buffering buffering = Buffering::kAsStdout);

// Makes stdout a guarded stream over descriptor 1, after writing what the
// old stdout holds, and stderr an unbuffered one over descriptor 2, and
// has the pipe signal ignored: a reader that goes
// away then fails the writes with EPIPE, which the program notices where
// it can stop cleanly, rather than ending the process wherever it stands
// (between clearing a file's archive bit and copying it, say). Called
// once at start, before the program writes to stdout; later calls do
// nothing. Where no stream can be made, stdout stays as it was, and so
// does the signal.
void guard_output();

// From now on stdout goes out line by line on a file or a pipe too, as on
// a terminal, after what it holds has been written: for a program whose
// lines announce changes, so that each line is out before the change it
// announces is made and the output of a run that is killed names every
// change it made. Where stdout isn't guarded, or the stream can't be
// made, it stays as it was.
void write_stdout_by_lines();

// Whether guard_output has set the pipe signal to be ignored where it was
// at its default: a child is to get it back at its default.
bool pipe_signal_ignored();

// The errno of stdout's first failed write, 0 while none has failed.
// Unflushed output is not looked at. An unguarded stdout that has failed
// gives EIO, since its reason is not kept.
int stdout_error();

// Whether the reader of stdout has gone, told without writing: the failed
// write of a pipe or socket whose other end is closed, or that end found
// closed now (a poll that doesn't wait), which then counts as stdout's
// failure, EPIPE. For the points where a child is about to write there
// past the program's own buffer. False for a terminal or a file.
bool stdout_reader_gone();

}  // namespace host
