// The system-service layer: everything the program asks of its system.
// Each build has its own implementation (sys/os2, sys/dos) over that
// system's services, and both share what the C library serves alike
// (sys/clib.cpp); the logic above sees only these declarations.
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
// The host's whole size beside the system's 32-bit one, for the totals and
// the detail listing: a file may hold 4 GiB or more.
std::uint64_t recwholesize(const findrec& rec);
std::uint16_t recdate(const findrec& rec);
std::uint16_t rectime(const findrec& rec);
const char* recname(const findrec& rec);

// ---- Files -------------------------------------------------------------------

// The attribute bits of the entry that a path names; a drive's root is a
// directory. Returns 0 or the system's error code.
int getattr(const char* path, unsigned* attributes);
// Sets a file's attribute bits. Returns 0 or the system's error code.
int setattr(const char* path, unsigned attributes);

// Why the last file operation that failed failed, in words: the system's
// meaning of a refusal ("read-only", "not empty", "exists as a directory")
// or the host's ("No space left on device"); nullptr when the last one
// succeeded. The operations are remove, rmdir and mkdir below and the file
// calls of the copy primitive, whose closing and removal of a failed copy
// leave the cause of its failure.
const char* failcause();

// ---- The file copy primitive -----------------------------------------------

// docopyfile copies one file's contents and its date and time stamps into
// a destination it creates or replaces.
//
// The OS/2 build's routine is the module ramixcpy (sys/os2/ramixcpy.cpp),
// over DOSCALLS; the DOS build's sits with its system routines
// (sys/dos/copyfile.cpp), over interrupt 21h. Both move the contents
// through one buffer of nearly 64 KiB, obtained at the first call and kept
// to the end of the run, and both leave the system's code of a failed step
// in errno (0 after a short write, where the system reported none).
//
// The destination is written under no name and gets its name when it is
// closed, complete, so that a run ended half way through a copy, however
// it ends, leaves the name as it was. A call that fails closes every file
// it opened before it returns, and deletes the destination it was writing
// while that is still open (results 3 and 4), which drops the partial
// copy and leaves what the name held. A source that changed while it was
// read gives result 3 with the sharing-violation code 32; Ctrl-Break ends
// a copy within one buffer with result 4 and code 0.
enum : int {
    CP_OK = 0,        // copied
    CP_NOSOURCE = 1,  // the source could not be opened
    CP_NODEST = 2,    // the destination could not be created or replaced
    CP_NOREAD = 3,    // a read, the query of the source's stamps or its close failed
    CP_NOWRITE = 4,   // a write, a short write, setting the stamps or the destination's close failed
    CP_NOMEM = 5,     // no copy buffer
};

// What a copy tells its caller after each buffer it has written: the
// bytes written, for the progress line, and the question whether
// Ctrl-Break was pressed, which ends the copy there. By default nobody is
// told and nothing ends a copy.
struct copyhooks {
    void (*advance)(std::uint64_t bytes) = [](std::uint64_t) {};
    bool (*breakpending)() = [] { return false; };
};

int docopyfile(const char* source, const char* dest, const copyhooks& hooks = {});

// ---- Standard-library facilities that speak this system's paths ----------

char* getcwd(char* buffer, int size);
// Delete a file, remove an empty directory: 0, or -1 with errno (EACCES
// where the system refuses, ENOENT where nothing of the kind is there).
int remove(const char* path);
int rmdir(const char* path);
// Renames a file within its drive: 0, or -1 with errno set.
int rename(const char* from, const char* to);

// Gives a file that another program made (the archiver's archive) the
// permissions of any file the program makes: 0, or -1 with errno set.
int defaultmode(const char* path);

// Makes a directory: 0, or -1 with errno set (13, EACCES, for access
// denied).
int mkdir(const char* path);

// Whether two paths name one and the same existing entry, however they
// reach it (one folder under two drive letters, say). False where either
// names nothing.
bool sameentry(const char* a, const char* b);

// Runs a command line through the command interpreter and waits until it
// has ended: the interpreter's exit status as the standard library's
// system() gives it, or -1 when no interpreter could be started.
int system(const char* line);

// ---- Console -------------------------------------------------------------

// True when standard input is the console, where a user can answer what a
// program started from here asks; false for a file, a pipe, a device.
bool interactive();

// ---- Processes -----------------------------------------------------------

// The process id of this run, and whether a process of that id runs on
// this machine (whatever program it is: an id is taken again once its
// process has ended).
int getpid();
bool running(int pid);

// ---- What the searches passed over --------------------------------------

// Entries that the searches of the tree's build passed over because the
// system can't have them, by kind, each entry counted once under its first
// kind in this order; the counts of the run so far.
struct passedcounts {
    unsigned long long links = 0;
    unsigned long long fifos = 0;
    unsigned long long devices = 0;
    unsigned long long sockets = 0;
    unsigned long long foreignnames = 0;  // names no path can spell
    unsigned long long caseclashes = 0;   // names equal but for case
    unsigned long long unreaddirs = 0;    // directories that could not be listed
};
passedcounts passedover();

// ---- The drive map -------------------------------------------------------

// What the drive map is, for a message: "RAMIX_DRIVES maps X: to /srv/x".
std::string drivemap();
// Where the host folder that a command-line argument names lies under the
// drive map, for a message ("/usr/share/doc is a host folder; under
// RAMIX_DRIVES it is C:\USR\SHARE\DOC"); empty where it names no host
// folder.
std::string hostfolder(const char* argument);

// ---- Start-up and Ctrl-Break ---------------------------------------------

// What is wrong with the drive map or the read-ahead's setting, or nullptr.
const char* startuperror();
// Installs the handler of Ctrl-Break, which SIGTERM and SIGHUP come to
// as well. Where one comes while the program waits to write standard
// output or error, the system ends the run there, with endline (a whole
// line, kept) on standard error and status 1, since that wait may never
// end.
void onbreak(void (*handler)(int), const char* endline);

// ---- Messages and standard output -------------------------------------------

// An argument or a name as a message shows it: control characters escaped
// as "\x1b", the text whole.
std::string shown(std::string_view text);

// Sets standard output and error up so that a write broken off by the
// interrupt signal is written again rather than dropped, and a write to
// standard output that fails is remembered; a reader that goes away fails the writes too, rather than
// ending the process with the pipe signal. Called once at start, before
// anything is written to it.
void guardoutput();
// From now on standard output goes out a line at a time wherever it
// goes, not in blocks on a file or a pipe: each line is out before what
// the program does next.
void linebyline();
// Why writing standard output failed, in the system's words, or nullptr
// while nothing has failed. A reader that went away is not a failure
// here (see outputclosed).
const char* outputerror();
// True once the reader of standard output has gone away (a closed pipe:
// the pipe signal is ignored, so the writes fail instead).
bool outputclosed();
// Looks whether the reader of standard output has gone, without writing
// to it: for the points where a child is about to write there. From then
// on outputclosed() says so too.
bool readergone();

// ---- The console ---------------------------------------------------------------

// True when standard error is a terminal, where a line can be rewritten in
// place.
bool errterminal();
// Milliseconds of a clock that only goes forward, from an arbitrary origin.
std::uint64_t msclock();
// Milliseconds a file's copy takes before its progress is shown.
std::uint64_t progressafter();

}  // namespace ramix::sys
