// Errors, the usage text and Ctrl-Break.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace ramix {

// How a run ends: it did everything it was asked; it ended early (a fatal
// error, Ctrl-Break, a bad command line, standard output gone); it went to
// the end but left something undone that it was asked to do (a file not
// copied, deleted or archived for a reason other than the switches or the
// user's answer, a directory not read, an entry left out for the path
// limit, a source that changed while it was copied).
constexpr int kStatusDone = 0;
constexpr int kStatusEnded = 1;
constexpr int kStatusUndone = 2;

// Marks the run as having left something undone; it then ends with
// kStatusUndone, unless it ends early.
void leftundone();
// The status of a run that went to the end.
int runstatus();

// "ramix: ", the message, a line end, on standard error, after what
// standard output holds; then status 1.
[[noreturn]] void fatalerr(const char* format, ...) __attribute__((format(printf, 1, 2)));
#if RAMIX_OS2
// The same, without ending the run.
void printerr(const char* format, ...) __attribute__((format(printf, 1, 2)));
#endif
// The same in both builds, for reports of what a command left undone while
// the run goes on. Both mark the run as having left something undone.
void tellerr(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The usage text on standard error, then status 1.
[[noreturn]] void usage();
// The usage text alone, on the stream given.
void writeusage(std::FILE* stream);

// The handler of the interrupt signal.
void inthndlr(int signal);
// What a Ctrl-Break ends the run with on standard error, the whole line:
// for a run that the system ends while it waits to write.
extern const char breakline[];
// Ends the run in order when Ctrl-Break was pressed since the last look,
// or when standard output could not be written: that is reported
// ("could not write standard output: <reason>"), a reader that went away
// ends the run quietly. Status 1 either way. Called wherever the program
// can stop cleanly.
void checkbreak();
// The same, where a child is about to be started: standard output is
// written out first, and a reader that has gone is noticed even though
// nothing the program wrote has found it out, so that no command starts
// whose output would go nowhere (and which the pipe signal could end
// half way through its work).
void checkbeforechild();
// True when Ctrl-Break was pressed and the run hasn't ended for it yet: for
// a step that must put something back before checkbreak ends the run.
bool breakpending();

// An argument or a file name as a message shows it: control characters
// (C0, DEL, C1) and bytes that are no part of a UTF-8 character as "\x1b";
// the text is never cut. Backslashes stay as they are.
std::string shown(std::string_view text);

// What ends the run once fatalerr, usage or checkbreak has said why:
// std::exit with the status, unless another ender was put in place, as a
// harness does that feeds many inputs to the routines of one process. An
// ender that returns still sees the process end.
using runender = void (*)(int status);
void setrunender(runender ender);

// Copies text into a fixed buffer, ending the run with a message that
// names the text and the limit when it doesn't fit.
void copybounded(char* buffer, std::size_t size, std::string_view text, const char* what);
template <std::size_t N>
void copybounded(char (&buffer)[N], std::string_view text, const char* what) {
    copybounded(buffer, N, text, what);
}

}  // namespace ramix
