// The C-library functions that speak DOS paths, the same in both builds:
// each stand-in's own (platform/dos/clib.h, platform/os2/clib.h) adds the
// current directory, over its system's calls, and the interpreter's name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/host/searches/passed.h"

namespace clib {

// Runs a command line through the command interpreter and waits until it
// has ended; the child's wait status, or -1 when no interpreter could be
// started (see host::run_interpreter for where it is looked for). With
// line nullptr: nonzero when there is an interpreter to start.
// interpreter is the name of the build's interpreter.
int system(const char* interpreter, const char* line);

// Deletes a file, and removes an empty directory, as the system allows:
// 0, or -1 with errno EACCES where the system refuses (a read-only file, a
// directory that holds anything or is a drive's root or current one, a
// link or other system entry) and ENOENT where the path names nothing of
// the kind. Nothing is reached through a symbolic link.
int remove(const char* path);
int rmdir(const char* path);

// Renames a file within its drive: 0, or -1 with errno EACCES where the
// system refuses (the new name taken in any spelling, a system entry) and
// ENOENT where the old name names nothing; EXDEV across drives. Read-only
// and hidden files may be renamed.
int rename(const char* from, const char* to);

// Gives a file that another program made for this one (an archive) the
// permissions of a file this program makes: 0, or -1 with errno set.
int default_mode(const char* path);

// Whether the handle is a terminal (the console): 1, or 0. Only standard
// input (handle 0) is asked about.
int isatty(int handle);

// The process id of the program, and whether a process of that id runs:
// also one that the program may not signal, and whatever program runs
// under an id that a process which ended had.
int getpid();
bool process_exists(int pid);

// Makes a directory: 0, or -1 with errno EACCES (13) where any entry of
// that name exists, seen by a search or not, and ENOENT where its parent
// is missing; another errno for another failure.
int mkdir(const char* path);

// Whether two paths name one and the same existing entry: one folder
// under two drive letters, say, or a drive's root that is a folder of
// another drive. False where either names nothing.
bool same_entry(const char* a, const char* b);

// Why the last file call that failed failed: the systems' meaning of the
// refusal ("read-only", "not empty", "exists as a directory", ...) or the
// host's words ("No space left on device"); nullptr when the last call
// succeeded. The calls are the C library's remove, rmdir and mkdir and the
// file calls of the system; a close or a delete that succeeds after a
// failure leaves its cause.
const char* failure_cause();

// What is wrong with the drive map of the environment (RAMIX_DRIVES), or
// nullptr when it can be used. The program reports it after its banner and
// stops before doing anything.
const char* drive_map_error();
// What the map is, and where the host folder an argument names lies under
// it, as messages say them (host::drive_map_text, host::host_folder_text).
std::string drive_map_text();
std::string host_folder_text(std::string_view argument);
// The same for the number of threads that read ahead (RAMIX_THREADS): it
// must be unset, "auto" or a number from 0 to 256.
const char* thread_setting_error();
// The same for the memory kept of the listings a walk has read
// (RAMIX_KEEP_MIB): it must be unset or a number of MiB from 0 to 4096.
const char* keep_setting_error();

// Installs the handler of the console's interrupt signal (Ctrl-Break,
// Ctrl-C). A wait for input or for a child process is broken off by the
// signal rather than resumed, so the program can notice it. The request to
// end (SIGTERM) and a hang-up (SIGHUP) come to the same handler, so that
// they end the run as Ctrl-Break does. A wait to write to standard output
// or error, which may never end, isn't left to the program: the run ends
// there at once with end_line on standard error (a whole line, kept, not
// copied) and status 1.
void set_break_handler(void (*handler)(int), const char* end_line);

// Sets standard output and error up so that an interrupted write loses
// nothing and a failed one is remembered; called at start, before
// anything is written.
void guard_output();

// Standard output written line by line from now on, on a file or a pipe
// too (see host::write_stdout_by_lines).
void write_stdout_by_lines();

// An argument or a name as a message shows it: control characters
// escaped, the text whole.
std::string shown(std::string_view text);

// The errno of the first write to standard output that failed, 0 while
// none has.
int stdout_error();
// Whether the reader of standard output has gone (a pipe closed at its
// other end), told without writing; from then on stdout_error gives EPIPE.
bool stdout_reader_gone();

// What the searches of the tree's build passed over because the system
// can't have it, by kind, each entry once; the counts of the run so far.
using PassedOver = host::PassedOver;
const PassedOver& passed_over();


// The console: whether standard error is a terminal (isatty of handle 2),
// a clock in milliseconds that only goes forward, and how many
// milliseconds a file's copy takes before its progress is shown.
bool stderr_is_terminal();
std::uint64_t clock_ms();
std::uint64_t progress_after_ms();

}  // namespace clib
