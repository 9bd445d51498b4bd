#include "ramix/cmdline.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>

#include "ramix/globals.h"
#include "ramix/report.h"
#include "sys/sys.h"

namespace ramix {

const switchname switchnames[] = {
    {"A", SW_A},       {"H", SW_H},     {"V", SW_V},     {"Q", SW_Q},
    {"D", SW_D},       {"ARC", SW_ARC}, {"U", SW_U},     {"YES", SW_YES},
    {"DATE", SW_DATE}, {"O", SW_O},     {"C", SW_C},     {"DIR", SW_DIR},
    {"T", SW_T},       {"BAT", SW_BAT}, {"I", SW_I},     {nullptr, 0},
};

const switchname switchnames2[] = {
    {"QUIET", SW2_QUIET},
    {"SILENT", SW2_SILENT},
#if RAMIX_OS2
    {"DEBUG", SW2_DEBUG},
#endif
    {nullptr, 0},
};

namespace {

bool sameword(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// The argument after a macro option is its text, verbatim; a missing one
// leaves the text empty.
int takemacro(int argc, char** argv, int i, char (&macro)[kPathSize]) {
    if (i + 1 >= argc) {
        macro[0] = '\0';
        return i;
    }
    copybounded(macro, argv[i + 1], "macro");
    // The index of the text just used goes back, so that the loop's ++i in readargs steps past it.
    return i + 1;
}

void takepath(const char* arg) {
    // fncount picks the buffer: 0 fills infnam, 1 outfnam; a third path ends the run.
    switch (fncount) {
    case 0:
        copybounded(infnam, arg, "path");
        break;
    case 1:
        copybounded(outfnam, arg, "path");
        break;
    default:
        fatalerr("Incorrect number of parameters");
    }
    ++fncount;
}

// An unknown switch name ends the run. A whole argument that names a host
// folder was most likely typed as to a host program: the message goes on
// to say how to reach that folder under the drive map.
[[noreturn]] void unrecognized(const std::string& name, const char* argument) {
    std::string folder = argument != nullptr ? sys::hostfolder(argument) : std::string();
    if (folder.empty()) fatalerr("Unrecognized switch: %s", shown(name).c_str());
    fatalerr("Unrecognized switch: %s\nramix: %s", shown(name).c_str(), folder.c_str());
}

// What --help adds below the usage text, which stays as the systems
// print it: the switches it leaves out, what /SILENT still writes, the
// settings of the environment with their defaults, and the manual.
const char* const helpnotes[] = {
    "\n\tMore switches:\n",
    "\t   /I    (display) List each file's size, date and time, then totals\n",
    "\t   /DEBUG (ramix-os2 only) Trace the path handling\n",
    "\t   /SILENT still writes the banner and the errors that end the run.\n",
    "\n\tSettings (environment variables, the defaults shown):\n",
    "\t   RAMIX_DRIVES=C=/      Drive letters and their host folders, as in\n",
    "\t                         C=/home/me;D=/mnt/data:\\DIR (D:'s current dir)\n",
    "\t   RAMIX_THREADS=auto    Threads that read directories ahead: 0-256\n",
    "\t   RAMIX_KEEP_MIB=64     MiB of listings kept for the walk: 0-4096\n",
    "\t   RAMIX_PROGRESS_AFTER=1000  Milliseconds before a copy shows progress\n",
    "\n\tThe manual: man ramix\n",
};

}  // namespace

// The first match wins; 0 means no match, so a real entry needs a nonzero bit, and the table its
// null name at the end.
std::uint16_t assoc(const char* name, const switchname* table) {
    for (; table->name != nullptr; ++table)
        if (sameword(name, table->name)) return table->bit;
    return 0;
}

void setswitches(const char* text, bool argument) {
    std::string rest(text);
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t slash = rest.find('/', start);
        std::size_t end = slash == std::string::npos ? rest.size() : slash;
        std::string name = rest.substr(start, end - start);
        if (!name.empty()) {
            if (std::uint16_t bit = assoc(name.c_str(), switchnames))
                switches |= bit;
            else if (std::uint16_t bit2 = assoc(name.c_str(), switchnames2))
                switches2 |= bit2;
            else
                unrecognized(name, argument ? text : nullptr);
        }
        start = end + 1;
    }
}

void helpversion(int argc, char** argv) {
    if (argc != 2) return;
    const std::string_view arg = argv[1];
    const bool help = arg == "--help" || arg == "/?";
    if (!help && arg != "--version") return;
    std::fputs(version, stdout);
    if (help) {
        writeusage(stdout);
        for (const char* line : helpnotes) std::fputs(line, stdout);
    }
    // Output that could not be written still ends the run with status 1.
    std::fflush(stdout);
    checkbreak();
    std::exit(0);
}

void readargs(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (sameword(arg, "/CALL")) {
            i = takemacro(argc, argv, i, ncallstr);
            switches |= SW_CALL | SW_A;
        } else if (sameword(arg, "/BEFORE")) {
            i = takemacro(argc, argv, i, dbcallstr);
            switches |= SW_CALL;
        } else if (sameword(arg, "/AFTER")) {
            i = takemacro(argc, argv, i, dacallstr);
            switches |= SW_CALL;
        } else if (arg[0] == '/') {
            setswitches(arg, true);
        } else if (arg[0] == '-' && arg[1] == '-') {
            // A host user's option, never a path: one that really begins
            // with "--" is written .\--NAME.
            fatalerr("Unrecognized switch: %s (try ramix --help)", shown(arg).c_str());
        } else {
            takepath(arg);
        }
    }
}

}  // namespace ramix
