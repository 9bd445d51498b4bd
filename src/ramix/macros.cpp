#include "ramix/macros.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ramix/commands.h"
#include "ramix/globals.h"
#include "ramix/paths.h"
#include "ramix/report.h"

namespace ramix {

namespace {

// The systems' getcwd wants a limit; "$c" asks for 80 bytes first and
// more while that is too little, so the whole current directory comes
// out. Past this the system can't tell it at all.
constexpr std::size_t kCwdFirst = 80;
constexpr std::size_t kCwdMost = 4096;

// "$c": the current directory, read anew at every expansion. A command
// line missing it could act on the wrong files ("del $c\*.*"), so one
// that can't be read ends the run.
std::string curdir() {
    std::string buffer(kCwdFirst, '\0');
    while (true) {
        errno = 0;
        if (sys::getcwd(buffer.data(), static_cast<int>(buffer.size())) != nullptr) {
            buffer.resize(std::strlen(buffer.c_str()));
            return buffer;
        }
        if (errno != ERANGE) fatalerr("cannot read the current directory for \"$c\"");
        if (buffer.size() >= kCwdMost)
            fatalerr("the current directory is too long to be read for \"$c\"");
        buffer.assign(buffer.size() * 2, '\0');
    }
}

// One command line: written out with /BAT; otherwise echoed on standard
// error unless quiet, then run. Its result is not looked at. A Ctrl-Break
// before it, or a reader of standard output that has gone, keeps it from
// starting; a Ctrl-Break while it ran ends the run here, once it has
// ended.
void runline(const std::string& line) {
    if (switches & SW_BAT) {
        checkbreak();
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        return;
    }
    checkbeforechild();
    if (verbose) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fputc('\n', stderr);
    }
    // A line that no interpreter could run is left undone; what a command
    // that ran returns is its own business.
    if (sys::system(line.c_str()) == -1) leftundone();
    checkbreak();
}

// The two directory callbacks alike: the path without its trailing
// backslash (a drive's root keeps it) is the source.
void calldir(const char* macro, const char* path) {
    if (macro[0] == '\0') return;
    char copy[kPathSize];
    copybounded(copy, path, "path");
    rmslash(copy);
    std::string line;
    mexpand(macro, line, copy, nullptr);
    runline(line);
}

}  // namespace

int tcall() {
    dirnode* root = maketree(infnam);
    return maptree(root, bcalldir, acalldir, callfile);
}

void bcalldir(dirnode*, char* path) { calldir(dbcallstr, path); }

void acalldir(dirnode*, char* path) { calldir(dacallstr, path); }

void callfile(dirnode*, char* path, sys::findrec* record) {
    if (ncallstr[0] == '\0') return;
    std::string line;
    mexpand(ncallstr, line, path, record);
    runline(line);
}

void mexpand(const char* macro, std::string& out, const char* source, const sys::findrec* record) {
    out.clear();
    for (const char* p = macro; *p != '\0'; ++p) {
        if (*p != '$') {
            out += *p;
            continue;
        }
        // A dollar sign that ends the macro is dropped.
        if (p[1] == '\0') break;
        ++p;
        switch (std::tolower(static_cast<unsigned char>(*p))) {
        case 's':
            out += source;
            break;
        case 'd': {
            out += outfnam;
            std::size_t skip = static_cast<std::size_t>(inlen);
            if (std::strlen(source) > skip) out += source + skip;
            break;
        }
        case 'c':
            out += curdir();
            break;
        case 'f':
            if (record != nullptr) out += sys::recname(*record);
            break;
        case 'b':
            if (record != nullptr) {
                char size[24];
                std::snprintf(size, sizeof size, "%llu",
                              static_cast<unsigned long long>(sys::recwholesize(*record)));
                out += size;
            }
            break;
        case 'g':
            out += '>';
            break;
        case 'l':
            out += '<';
            break;
        case 'p':
            out += '|';
            break;
        case 'q':
            out += '"';
            break;
        case '$':
            out += '$';
            break;
        default:
            out += '$';
            out += *p;
            break;
        }
    }
}

}  // namespace ramix
