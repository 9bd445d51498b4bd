// The system-service layer: everything the program asks of its system.
// Each build has its own implementation (sys/os2, sys/dos) over that
// system's services; the logic above sees only these declarations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#if RAMIX_OS2
#include "platform/os2/doscalls.h"
#elif RAMIX_DOS
#include "platform/dos/int21.h"
#else
#error "build for RAMIX_OS2 or RAMIX_DOS"
#endif

namespace ramix::sys {

// ---- The program's own routines ----------------------------------------

// Number of the current drive, 1 for A; -1 when the system can't tell.
int curdrive();

// The current directory of a drive (1 for A) as "C:\" followed by the
// directory without its leading backslash. The buffer holds 67 bytes.
// Returns 0 or the system's error code.
constexpr int kDirBufferSize = 67;
int getdir(int drive, char* buffer);

// Makes path the current directory and, when it names a drive, that drive
// the current drive. Returns 0 or the system's error code.
int changedir(const char* path);

// Bytes in one allocation unit of a drive (0 for the current one, 1 for A);
// 0 when the system can't tell the unit or it doesn't fit in 16 bits; -1
// when the drive isn't ready (the system can't examine it at all).
int clussize(int drive);

// ---- Verify flag ---------------------------------------------------------

unsigned getverify();
void setverify(unsigned on);  // safe inside a signal handler

// ---- Directory search ------------------------------------------------------

#if RAMIX_OS2
using findrec = os2::FindBuffer;
#else
using findrec = dos::FindRecord;
#endif

// What one search of the program needs besides its found-file record: the
// OS/2 build holds a search handle, the DOS build keeps its search state in
// the record itself.
struct search {
    std::uint16_t handle = 0;
};

// Starts a search of its own into rec; 0 or the system's error code.
int findfirst(const char* spec, unsigned mask, findrec* rec, search* s);
// Continues the search whose record is rec; 0 or the system's error code.
int findnext(findrec* rec, search* s);
// Ends the search.
void findclose(search* s);
// True when a find-next result says the search handle is invalid, which
// the OS/2 build checks during the tree build.
bool badhandle(int result);
// A one-shot search for the existence test, into rec; no find-next follows
// and nothing is closed.
int findonce(const char* spec, unsigned mask, findrec* rec);

// The fields of a found-file record that the logic reads.
unsigned recattr(const findrec& rec);
std::uint32_t recsize(const findrec& rec);
std::uint16_t recdate(const findrec& rec);
std::uint16_t rectime(const findrec& rec);
const char* recname(const findrec& rec);

// ---- Files -------------------------------------------------------------------

// Sets a file's attribute bits. Returns 0 or the system's error code.
int setattr(const char* path, unsigned attributes);

// Why the last file operation that failed failed, in words: the system's
// meaning of a refusal ("read-only", "not empty", "exists as a directory")
// or the host's ("No space left on device"); nullptr when the last one
// succeeded. The operations are remove, rmdir and mkdir below and the file
// calls of the copy primitive, whose closing and removal of a failed copy
// leave the cause of its failure.
const char* failcause();

// ---- Standard-library facilities that speak this system's paths ----------

char* getcwd(char* buffer, int size);
// Delete a file, remove an empty directory: 0, or -1 with errno (EACCES
// where the system refuses, ENOENT where nothing of the kind is there).
int remove(const char* path);
int rmdir(const char* path);
// Renames a file within its drive: 0, or -1 with errno set.
int rename(const char* from, const char* to);

// Makes a directory: 0, or -1 with errno set (13, EACCES, for access
// denied).
int mkdir(const char* path);

// Runs a command line through the command interpreter and waits until it
// has ended: the interpreter's exit status as the standard library's
// system() gives it, or -1 when no interpreter could be started.
int system(const char* line);

// ---- Console -------------------------------------------------------------

// True when standard input is the console, where a user can answer what a
// program started from here asks; false for a file, a pipe, a device.
bool interactive();

// ---- Start-up and Ctrl-Break ---------------------------------------------

// What is wrong with the drive map, or nullptr.
const char* startuperror();
void onbreak(void (*handler)(int));
[[noreturn]] void breakexit(const char* text);

// ---- Messages and standard output -------------------------------------------

// An argument or a name as a message shows it: control characters escaped
// as "\x1b", the text cut after 80 characters with "…".
std::string shown(std::string_view text);

// Sets standard output up so that a write broken off by the interrupt
// signal is written again rather than dropped, and a write that fails is
// remembered. Called once at start, before anything is written to it.
void guardoutput();
// Why writing standard output failed, in the system's words, or nullptr
// while nothing has failed. A reader that went away is not a failure
// here (see outputclosed).
const char* outputerror();
// True once the reader of standard output has gone away (a closed pipe,
// where the pipe signal doesn't end the process).
bool outputclosed();

}  // namespace ramix::sys
