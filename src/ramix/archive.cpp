// The archive command. Every directory of the tree gets an archive of its
// own, made by the ARC archiver in the directory's parent and named after
// it ("..\SUB.ARC"); the tree's top directory goes into the archive that
// the user names. A directory comes after its subdirectories in the walk,
// so their archives lie in it by then and its own command line takes them
// in with "*.arc".
//
// Each directory's step makes the directory current, runs the archiver
// there through the command interpreter and puts the current directory
// and drive back. A directory that can't be made current, or whose step
// could not put them back afterwards, is reported on standard error; one
// that isn't current is never archived, so nothing is deleted and no
// archiver runs anywhere else on its account.
#include "ramix/archive.h"

#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ramix/commands.h"
#include "ramix/globals.h"
#include "ramix/paths.h"
#include "ramix/report.h"
#include "sys/sys.h"

namespace ramix {

namespace {

// A command line: 127 characters and the terminator.
constexpr std::size_t kLineSize = 128;

// Attribute bits of an entry that is no plain file to be replaced by a
// new archive: hidden, system (links, devices and the like), directory.
constexpr unsigned kNotPlain = 0x02 | 0x04 | 0x10;

// The archive of the tree's top directory, made from the user's name by
// tarchive.
char toparc[kPathSize];

// The last component of a path: after its last '\', or its drive.
const char* lastpart(const char* path) {
    const char* slash = std::strrchr(path, '\\');
    if (slash == nullptr) slash = std::strchr(path, ':');
    return slash == nullptr ? path : slash + 1;
}

// Whether the archiver writes its archive under the name given. ARC keeps
// DOS names: it cuts what stands before the first dot of the last
// component to 8 characters and what follows that dot to 3. Under a name
// it cuts, it would write another file than the one deleted and checked
// here (an old archive of that name added to, say), and two directories
// could share one archive.
bool arckeeps(const char* name) {
    const char* base = lastpart(name);
    const char* dot = std::strchr(base, '.');
    std::size_t stem = dot != nullptr ? static_cast<std::size_t>(dot - base) : std::strlen(base);
    std::size_t extension = dot != nullptr ? std::strlen(dot + 1) : 0;
    return stem <= 8 && extension <= 3;
}

bool samepath(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (std::toupper(static_cast<unsigned char>(*a)) != std::toupper(static_cast<unsigned char>(*b)))
            return false;
    return *a == *b;
}

// The user's archive name, checked once before the tree is read. It must
// name a file: an empty name or a drive would leave the archiver to make
// up a name of its own, outside the drive for a drive's root. Without an
// extension in its last component it gets ".ARC", as the archiver would
// add it; so the old archive deleted is the file the archiver writes, and
// no file of the bare name is taken for it. A name the archiver would cut
// (see arckeeps) is refused.
void topname() {
    std::size_t length = std::strlen(rawoutfnam);
    if (length == 0) fatalerr("no archive name given");
    char last = rawoutfnam[length - 1];
    if (last == '\\' || last == ':')
        fatalerr("the archive name %s names a drive, not a file", shown(rawoutfnam).c_str());
    copybounded(toparc, rawoutfnam, "the archive name");
    if (std::strchr(lastpart(toparc), '.') == nullptr) {
        if (length + 4 >= sizeof toparc)
            fatalerr("the archive name %s.ARC is longer than %zu characters", shown(rawoutfnam).c_str(),
                     sizeof toparc - 1);
        std::strcat(toparc, ".ARC");
    }
    if (!arckeeps(toparc))
        fatalerr("the archive name %s is no DOS name (8 characters, a dot and 3), which the archiver would cut",
                 shown(toparc).c_str());
}

// Makes dir the current directory and its drive the current drive, and
// makes sure that they now are.
bool enter(const char* dir) {
    if (sys::changedir(dir) != 0) return false;
    char now[kPathSize];
    return sys::getcwd(now, sizeof now) != nullptr && samepath(now, dir);
}

void goback(const char* saved, const char* dir) {
    if (sys::changedir(saved) != 0)
        tellerr("cannot go back to %s after %s", shown(saved).c_str(), shown(dir).c_str());
}

// The archive that a directory goes into: the top directory's as the user
// named it, relative to the top directory; every other one "..\NAME.ARC",
// in its parent and called after it. False when that doesn't fit.
bool archivename(const dirnode* node, const char* path, char (&name)[kPathSize]) {
    if (std::strcmp(path, infnam) == 0 || node->name == nullptr) {
        std::memcpy(name, toparc, sizeof name);
        return true;
    }
    int n = std::snprintf(name, sizeof name, "..\\%s.ARC", node->name);
    return n > 0 && static_cast<std::size_t>(n) < sizeof name;
}

// The steps inside the directory dir, which is current: the archive
// chosen, an old one deleted, the archiver run.
void archive(const dirnode* node, const char* path, const char* dir) {
    if (verbose) std::printf("Now working on directory: %s\n", dir);
    char name[kPathSize];
    if (!archivename(node, path, name)) {
        tellerr("the name of the archive of %s is longer than %zu characters; it is not archived",
             shown(dir).c_str(), sizeof name - 1);
        return;
    }
    if (!arckeeps(name)) {
        tellerr("the archive name %s is no DOS name (8 characters, a dot and 3), which the archiver would cut; "
             "%s is not archived",
             shown(name).c_str(), shown(dir).c_str());
        return;
    }
    if (breakpending()) return;

    // So that the archiver begins a new archive rather than add to an old
    // one. Where the old one can't go, or the name is taken by something
    // that is no plain file, the directory is left as it is.
    std::uint16_t found = fexist(name, kNotPlain);
    if (found & kNotPlain) {
        tellerr("%s is not a file that an archive may replace; %s is not archived", shown(name).c_str(),
             shown(dir).c_str());
        return;
    }
    if (found != 0) {
        if (verbose) std::printf("Deleting old archive %s\n", name);
        if (sys::remove(name) != 0) {
            tellerr("cannot delete old archive %s; %s is not archived", shown(name).c_str(), shown(dir).c_str());
            return;
        }
    }

    // A name with a blank is quoted, so that the interpreter keeps it one
    // word.
    const char* quote = std::strchr(name, ' ') != nullptr ? "\"" : "";
    char line[kLineSize];
    int n = std::snprintf(line, sizeof line, "arc a %s%s%s %s *.arc", quote, name, quote, inwildcard);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof line) {
        tellerr("the command line for %s is longer than %zu characters; it is not archived", shown(dir).c_str(),
             sizeof line - 1);
        return;
    }
    if (verbose) std::printf("%s\n", line);
    // A Ctrl-Break before the archiver starts keeps it from starting; one
    // while it runs ends it, and the run once the directory is put back.
    if (!breakpending()) sys::system(line);
}

}  // namespace

int tarchive() {
    if (fncount != 2) usage();
    topname();
    dirnode* root = maketree(infnam);
    return maptree(root, nullptr, arcdir, nullptr);
}

void arcdir(dirnode* node, char* path) {
    checkbeforechild();
    char dir[kPathSize];
    copybounded(dir, path, "path");
    rmslash(dir);
    char saved[kPathSize];
    if (sys::getcwd(saved, sizeof saved) == nullptr) {
        tellerr("cannot save the current directory; %s is not archived", shown(dir).c_str());
        return;
    }
    if (!enter(dir)) {
        tellerr("cannot change into %s; it is not archived", shown(dir).c_str());
        goback(saved, dir);
        return;
    }
    archive(node, path, dir);
    goback(saved, dir);
    checkbreak();
}

}  // namespace ramix
