// ramix: applies one operation to a whole directory tree.
#include <cstdio>

#include "ramix/cmdline.h"
#include "ramix/commands.h"
#include "ramix/globals.h"
#include "ramix/paths.h"
#include "ramix/report.h"
#include "ramix/tree.h"
#include "sys/sys.h"

namespace ramix {
namespace {

#if RAMIX_OS2
void tracepaths(const char* heading, bool full) {
    if (!(switches2 & SW2_DEBUG)) return;
    std::printf("%s", heading);
    std::printf("Input filename: %s\n", infnam);
    std::printf("output filename: %s\n", outfnam);
    if (!full) return;
    std::printf("wildcard string: %s\n", inwildcard);
    std::printf("switch masks:  %04X  %04X\n", switches, switches2);
}
#else
void tracepaths(const char*, bool) {}
#endif

// Runs after prepaths, which can still set switches. SW_A makes printdir skip plain directory
// lines, so SW_I without SW_DIR lists files alone.
void addimplied() {
    if (switches & (SW_D | SW_C | SW_T | SW_I)) switches |= SW_A;
    if (switches & SW_DATE) switches |= SW_O;
}

void onecommand() {
    unsigned asked = 0;
    // Each pass clears the lowest set bit: SW_C with SW_D gives 0x0810, 0x0800, 0, so asked is 2.
    // /BEFORE and /AFTER share SW_CALL and count once.
    for (unsigned bits = switches & SW_COMMANDS; bits != 0; bits &= bits - 1) ++asked;
    if (asked > 1) fatalerr("Cannot do more than one command at a time");
}

// Must come before dispatch: the progress line reads verbose once, at the first file copied, and
// keeps that answer.
void quietness() {
    if (switches2 & SW2_QUIET) verbose = 0;
    if (switches2 & SW2_SILENT) showerr = verbose = 0;
}

void dispatch() {
    checkbreak();
    // The copy, the delete and the archive announce each change by a line
    // before they make it: the line goes out first, so that the output of
    // a run that is killed names every change it made. The display and
    // the totals write in blocks, which is faster.
    if (switches & (SW_C | SW_D | SW_ARC)) sys::linebyline();
    if (switches & SW_C)
        tcopy();
    else if (switches & SW_D)
        tdelete();
    else if (switches & SW_ARC)
        tarchive();
    else if (switches & SW_T)
        ttotal();
    else if (switches & SW_CALL)
        tcall();
    else
        tdisplay();
}

int run(int argc, char** argv) {
    sys::guardoutput();
    helpversion(argc, argv);
    std::fputs(version, stderr);
    if (const char* problem = sys::startuperror()) fatalerr("%s", problem);
    if (argc < 2) usage();
    ncallstr[0] = dacallstr[0] = dbcallstr[0] = '\0';

    readargs(argc, argv);
    prepaths();
    tracepaths("Before fixup():\n", false);
    fixpaths();
    tracepaths("After fixup():\n", true);

    sys::onbreak(inthndlr, breakline);
    oldverify = static_cast<std::uint16_t>(sys::getverify());
    if (switches & SW_V) sys::setverify(1);
    addimplied();
    onecommand();
    quietness();
    dispatch();
    // Standard output that could not be written, or a Ctrl-Break after the
    // last step of the command, still ends the run with status 1, once what
    // was written has gone out.
    std::fflush(stdout);
    checkbreak();
    saypassed();
    return runstatus();
}

}  // namespace
}  // namespace ramix

int main(int argc, char** argv) { return ramix::run(argc, argv); }
