#include "ramix/report.h"

#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ramix/globals.h"
#include "ramix/progress.h"
#include "sys/sys.h"

namespace ramix {

namespace {

volatile std::sig_atomic_t breakseen = 0;
bool outputreported = false;
#define BREAKMESSAGE "interrupted via Ctrl-Break"
bool undone = false;
runender ender = nullptr;

[[noreturn]] void endrun(int status) {
    if (ender != nullptr) ender(status);
    std::exit(status);
}

// Writes what standard output holds, so that a message comes after the
// lines listed before it, and says once that standard output failed.
void flushoutput() {
    std::fflush(stdout);
    const char* reason = sys::outputerror();
    if (reason == nullptr || outputreported) return;
    outputreported = true;
    std::fprintf(stderr, "ramix: could not write standard output: %s\n", reason);
}

void vreport(const char* format, std::va_list args) {
    progress::clear();
    flushoutput();
    std::fputs("ramix: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputs("\n", stderr);
}

const char* const usagetext[] = {
    "Usage: ramix {/sw/sw..} path1{wildcard}{/sw/sw..} {path2{/sw/sw..}} \"call\"",
    "\n",
    "\tramix/C path1{wild} path2        Copy tree\n",
    "\tramix/D path1{wild}              Delete tree\n",
    "\tramix/ARC path1{wild} arcname    Archive via ARC\n",
    "\tramix/T path1{wild}              Total space used\n",
    "\tramix path1{wild}                Directory display\n",
    "\tramix path1{wild} path2 /call \"macro\" /before \"macro\" /after \"macro\"\n",
    "\tmacros: $s=source, $d=dest, $g=>, $l=<, $p=|, $c=current dir\n",
    "\t        $f=filename, $b=filesize, $$=$, $q=\"\n",
    "\n\tSwitches:\n",
    "\t   /A    Enumerate files and directories\n",
    "\t   /H    Include hidden files\n",
    "\t   /V    Set verify switch ON\n",
    "\t   /U    (for copy) Copy files with archive bit on\n",
    "\t   /DATE (for copy) Copy files with later date\n",
    "\t   /O    (for copy) Copy files and overwrite destination\n",
    "\t   /Q    (copy/del) Query before copy or delete\n",
    "\t   /YES  (copy/del) Don't ask any questions..just do it\n",
    "\t   /DIR  (display)  Display <DIR> for directories\n",
    "\t   /BAT  (call) Don't do commands, just echo to stdout\n",
    "\t   /QUIET   Don't write informative messages to stdout\n",
    "\t   /SILENT  Don't write messages or errors anywhere!\n",
};

}  // namespace

void fatalerr(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    vreport(format, args);
    va_end(args);
    endrun(kStatusEnded);
}

// What printerr and tellerr report is work left undone: the run goes on
// and ends with kStatusUndone.
#if RAMIX_OS2
void printerr(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    vreport(format, args);
    va_end(args);
    leftundone();
}
#endif

void tellerr(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    vreport(format, args);
    va_end(args);
    leftundone();
}

void leftundone() { undone = true; }

// A directory the host could not list left its entries undone too.
int runstatus() { return undone || sys::passedover().unreaddirs != 0 ? kStatusUndone : kStatusDone; }

void writeusage(std::FILE* stream) {
    for (const char* piece : usagetext) std::fputs(piece, stream);
}

void usage() {
    writeusage(stderr);
    endrun(kStatusEnded);
}

// A signal handler may not touch the stdio streams or call exit, since the
// program may be inside either when the signal comes. So the handler sets
// the verify state back and leaves a mark; the program ends itself through
// fatalerr at its next safe point, which flushes standard output. Waits for
// input or a child are broken off by the signal, and a copy by the end of
// its buffer, so that point comes soon. Further breaks before then change
// nothing: ending at once would lose the lines standard output holds and
// leave the step under way half done. A wait to write to a pipe or a
// terminal is the exception: it lasts as long as its reader likes, so the
// system ends the run there, with breakline on standard error.
void inthndlr(int) {
    sys::setverify(oldverify);
    breakseen = 1;
}

const char breakline[] = "ramix: " BREAKMESSAGE "\n";

void checkbreak() {
    if (sys::outputclosed()) endrun(kStatusEnded);
    if (sys::outputerror() != nullptr) {
        flushoutput();
        endrun(kStatusEnded);
    }
    if (breakseen) fatalerr(BREAKMESSAGE);
}

void checkbeforechild() {
    std::fflush(stdout);
    sys::readergone();
    checkbreak();
}

bool breakpending() { return breakseen != 0; }


void copybounded(char* buffer, std::size_t size, std::string_view text, const char* what) {
    if (text.size() >= size) {
        fatalerr("%s is longer than %zu characters: %s", what, size - 1, shown(text).c_str());
    }
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
}

std::string shown(std::string_view text) { return sys::shown(text); }

void setrunender(runender fn) { ender = fn; }

}  // namespace ramix
