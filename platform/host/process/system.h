// Process-wide services: the verify flag, the console and its interrupt,
// and the numbers the environment sets.
#pragma once

#include <cstdint>
#include <string_view>

namespace host {

// The verify flag: as the environment's VERIFY says at first use ("ON" or
// "OFF", without regard to case; off when unset or anything else).
bool verify_flag();
// Safe to call from a signal handler.
void set_verify_flag(bool on) noexcept;
// Back to "not read yet".
void forget_verify_flag();

// A number an environment variable sets: decimal digits alone, from 0 to
// most (at most a few thousand). False, value as it was, for anything else.
bool decimal_setting(std::string_view text, unsigned most, unsigned& value);

// Whether standard input is a terminal, where a user can answer a question
// a program asks.
bool stdin_is_terminal();

// Whether standard error is a terminal, where a line can be rewritten.
bool stderr_is_terminal();

// Milliseconds of a clock that only goes forward, from an arbitrary origin.
std::uint64_t monotonic_ms();

// This process's id on the host.
int process_id();
// Whether a process of that id runs on this machine, whatever runs under
// it: also one this process may not signal. False for an id no process can
// have (0 or less).
bool process_runs(int pid);

// Milliseconds a file's copy takes before its progress is shown:
// RAMIX_PROGRESS_AFTER when it is a whole number, 1000 otherwise.
std::uint64_t progress_after_ms();

// Installs a handler for SIGINT without SA_RESTART, so that a blocking
// read or wait is broken off (EINTR) rather than resumed.
void install_break_handler(void (*handler)(int));

// Installs the same kind of handler for SIGTERM and SIGHUP, except for a
// signal the process was started with ignored (as under nohup), which
// stays ignored. Children get both at their defaults, as exec resets what
// is caught.
void install_end_handler(void (*handler)(int));

// Whether one of the signals those handlers catch has come: the run is
// to end. Once true, it stays so. Safe to ask anywhere, also from a
// signal handler.
bool end_signal_came() noexcept;

// The ending of a run that a signal has ended while it waited on output
// that can't go on (see open_guarded_output). Such a run doesn't come to
// a point where the program ends itself in order: end_abruptly runs the
// hooks registered, in the order of registration, then writes the line
// set on standard error (unless that is the descriptor waited on, or
// can't take it at once: the line is then dropped rather than waited
// for), and ends the process with status 1, without flushing a stream
// or running what exit would run. A hook puts right what a part above
// leaves that a plain end of the process would leave wrong (a file
// written under a temporary name, say); it runs on the program's own
// thread, may be called in the middle of any of the program's writes to
// stdout or stderr, and writes to neither. Each part registers its own
// once; at most a few, for the life of the process.
void on_abrupt_end(void (*hook)());
// The whole line, its line end included; the text is kept, not copied.
// None until it is set.
void set_abrupt_end_message(const char* line);
[[noreturn]] void end_abruptly(int waited_fd);


// SIGIO, which a lease break would send (see held_for_writing), ignored
// from the first call on where it was at its default: true when it is
// ignored now. Where it has a handler, or can't be ignored, false: the
// caller has the lease break send another signal.
bool ignore_lease_signal();

// Whether ignore_lease_signal set SIGIO aside from its default: a child is
// to get it back at its default.
bool lease_signal_ignored();

}  // namespace host
