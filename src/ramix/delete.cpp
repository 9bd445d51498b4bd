// The tree delete: every file of the tree that matches the wildcard, then
// every directory that has become empty, deepest first; never a drive's
// root. Unless /YES is given, the user types YES first.
#include "ramix/delete.h"

#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>

#include "ramix/cause.h"
#include "ramix/commands.h"
#include "ramix/globals.h"
#include "ramix/paths.h"
#include "ramix/query.h"
#include "ramix/report.h"
#include "sys/sys.h"

namespace ramix {

namespace {

// The reply to the dialogue: 41 characters and the terminator.
constexpr std::size_t kReplySize = 42;

struct reply {
    char text[kReplySize];
    std::size_t length;
};

// Reads one line of the reply, its line end dropped and its letters in
// upper case; at the end of the input it stays empty. Of a line longer
// than the buffer the rest is read and dropped, so that it never becomes
// the next reply; what is kept is too long to be any word the dialogue
// takes, so the line asks for a new reply.
reply readreply() {
    reply r{};
    for (int c = inchar(); c != EOF && c != '\n'; c = inchar())
        if (r.length < kReplySize - 1)
            r.text[r.length++] = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    r.text[r.length] = '\0';
    return r;
}

// Only the three letters Y, E, S, in any case, go ahead; no, an empty
// reply and the end of the input end the run before anything is removed.
void confirm() {
    std::fflush(stdout);
    std::fprintf(stderr, "Are you sure you want to delete %s%s? [NO]: ", shown(infnam).c_str(),
                 shown(inwildcard).c_str());
    for (;;) {
        reply r = readreply();
        std::string_view word(r.text, r.length);
        if (word == "YES") return;
        if (word.empty()) fatalerr("abort");
        if (word == "NO") fatalerr("abort");
        std::fputs("\nYou must type YES to delete the tree\nAre you sure? [NO]:", stderr);
    }
}

// What could not be removed goes to standard error, with the reason why,
// after the lines that standard output holds, so that the two read in
// order.
void couldnot(const char* what, const char* path, const std::string& why) {
    if (!showerr) return;
    std::fflush(stdout);
    std::fprintf(stderr, "Could not delete %s: %s%s\n", what, shown(path).c_str(), why.c_str());
}

// Whether the directory still holds an entry of any kind besides "." and
// "..": one the command was not asked to remove (a name the wildcard
// didn't match, a hidden or system file without /H) or a subdirectory
// that could not go, whose own failure was marked already.
bool holdsentries(const char* dir) {
    constexpr unsigned kAnyEntry = 0x37;
    std::string pattern = std::string(dir) + "\\*.*";
    sys::findrec record{};
    sys::search search{};
    bool found = false;
    for (int rc = sys::findfirst(pattern.c_str(), kAnyEntry, &record, &search); rc == 0;
         rc = sys::findnext(&record, &search)) {
        std::string_view name = sys::recname(record);
        if (name != "." && name != "..") {
            found = true;
            break;
        }
    }
    sys::findclose(&search);
    return found;
}

}  // namespace

void tdelete() {
    // No question about a tree that isn't there.
    checksource(infnam);
    if (!(switches & SW_YES)) confirm();
    dirnode* root = maketree(infnam);
    maptree(root, nullptr, zapdir, zapfile);
}

void zapfile(dirnode*, char* path, sys::findrec*) {
    if (!doquery("Delete file %s? (Y/N/A/Q): ", path)) return;
    if (verbose) std::printf("Deleting file: %s\n", shown(path).c_str());
    if (sys::remove(path) != 0) {
        leftundone();
        couldnot("file", path, because());
    }
}

void zapdir(dirnode*, char* path) {
    char dir[kPathSize];
    copybounded(dir, path, "path");
    rmslash(dir);
    if (rootdirp(path)) return;
    if (verbose) std::printf("Deleting directory: %s\n", shown(dir).c_str());
    if (sys::rmdir(dir) != 0) {
        // A directory that keeps what the command passed over is not a
        // failure of the run. The cause is taken before the search.
        std::string why = because();
        if (!holdsentries(dir)) leftundone();
        couldnot("directory", dir, why);
    }
}

}  // namespace ramix
