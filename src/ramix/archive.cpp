// The archive command. Every directory of the tree gets an archive of its
// own, made by the ARC archiver in the directory's parent and named after
// it ("..\SUB.ARC"); the tree's top directory goes into the archive that
// the user names. A directory comes after its subdirectories in the walk,
// so their archives lie in it by then and its own command line takes them
// in with "*.arc".
//
// Each directory's step makes the directory current, runs the archiver
// there through the command interpreter and puts the current directory
// and drive back. An old archive is moved aside while the archiver runs
// and goes only once the new one is made; where the archiver fails, or
// the run is broken off, it is put back. With nobody at the console to
// answer, a directory whose files the archiver would ask about is left
// alone. A directory that can't be made current, or whose step
// could not put them back afterwards, is reported on standard error; one
// that isn't current is never archived, so nothing is deleted and no
// archiver runs anywhere else on its account.
#include "ramix/archive.h"

#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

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
constexpr unsigned kReadOnly = 0x01;
constexpr unsigned kHidden = 0x02;

// The longest member name that the archiver keeps as it is: its records
// hold 12 characters and the terminator. For a longer one it asks whether
// to cut it.
constexpr std::size_t kMemberName = 12;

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

// An old archive while the archiver makes the new one: moved aside to a
// hidden file in its directory, so that nothing is lost until the new
// archive is there, and so that the command line's patterns, which the
// interpreter expands to visible entries only, don't take it into the new
// one. The aside's name is the archive's, then '~' and the process id of
// the run that moved it in base 36 ("SUB.ARC~02K1F"), so that a later run
// can tell whose archive it is and whether its run is gone (see recover).
// Its extension is the archive's with more behind it, so that no pattern
// that names the archive's extension ("*.arc") matches it, the archiver's
// own expansion of one neither; and for the '~' there it never has the
// form of the host's temporary names, which the searches don't show.
// (Where a pattern matches it and nothing else, the interpreter refuses
// the pattern rather than hand it on, and the old archive comes back.)
struct OldArchive {
    bool present = false;
    unsigned attributes = 0;  // as the archive had them
    char aside[kPathSize] = {};
};

constexpr char kAsideMark = '~';
constexpr char kBase36[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Whether this run has left an old archive aside that it could neither
// delete nor put back. Until it has, an aside that bears its own process
// id was left by an earlier run that had the same id.
bool leftaside = false;

// The digits of the process id in an aside's name: as many as the largest
// id takes, so that whether an archive name leaves room for its aside
// doesn't depend on the run.
constexpr int kIdDigits = 5;

// The aside's name for the archive name in this run, in the archive's
// directory. False when it doesn't fit.
bool asidename(const char* name, char (&aside)[kPathSize]) {
    char digits[16];
    char* first = digits + sizeof digits - 1;
    *first = '\0';
    unsigned id = static_cast<unsigned>(sys::getpid());
    for (int n = 0; n < kIdDigits || id != 0; ++n, id /= 36) *--first = kBase36[id % 36];
    int n = std::snprintf(aside, sizeof aside, "%s%c%s", name, kAsideMark, first);
    return n > 0 && static_cast<std::size_t>(n) < sizeof aside;
}

// The process id that the rest of an aside's name gives after its mark:
// base-36 digits of either case, of an id a process can have. False for
// anything else, which no run set aside.
bool asideid(const char* digits, int& pid) {
    long long id = 0;
    for (const char* at = digits; *at != '\0' && id <= 0x7fffffff; ++at) {
        const char* digit = std::strchr(kBase36, std::toupper(static_cast<unsigned char>(*at)));
        if (digit == nullptr) return false;
        id = id * 36 + (digit - kBase36);
    }
    if (*digits == '\0' || id <= 0 || id > 0x7fffffff) return false;
    pid = static_cast<int>(id);
    return true;
}

// Whether a step may say what it did of its own accord, which leaves
// nothing undone: not under /SILENT. The lines that standard output holds
// are written first, so that the two read in order.
bool noting() {
    if (!showerr) return false;
    std::fflush(stdout);
    return true;
}

// The old archives of the archive name that runs which ended left aside
// (a run killed while its archiver ran): where the name is free, the first
// is put back; beside an archive under the name, the rest are removed; each
// is said. Asides of runs that still go on are left alone, and so is every
// aside where the name holds what no archive may replace (found, as the
// existence test gave it). One search. True when an archive was put back.
bool recover(const char* name, const char* dir, std::uint16_t found) {
    if (found & kNotPlain) return false;
    // Where the pattern doesn't fit, no aside of the name does.
    char pattern[kPathSize];
    int n = std::snprintf(pattern, sizeof pattern, "%s%c*", name, kAsideMark);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof pattern) return false;
    const int dirlength = static_cast<int>(lastpart(name) - name);
    const std::size_t marked = std::strlen(lastpart(name)) + 1;
    bool taken = found != 0;
    bool restored = false;
    sys::findrec rec{};
    sys::search s;
    for (int rc = sys::findfirst(pattern, kHidden, &rec, &s); rc == 0; rc = sys::findnext(&rec, &s)) {
        const char* entry = sys::recname(rec);
        int pid = 0;
        if (!(sys::recattr(rec) & kHidden) || std::strlen(entry) <= marked || !asideid(entry + marked, pid))
            continue;
        if (pid == sys::getpid() ? leftaside : sys::running(pid)) continue;
        char aside[kPathSize];
        n = std::snprintf(aside, sizeof aside, "%.*s%s", dirlength, name, entry);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof aside) continue;
        if (!taken) {
            // Renamed while still hidden, so that it never lies visible
            // under its aside's name.
            if (sys::rename(aside, name) != 0) {
                tellerr("cannot put the old archive %s back; it is kept as %s", shown(name).c_str(),
                        shown(aside).c_str());
                continue;
            }
            sys::setattr(name, sys::recattr(rec) & ~kHidden);
            taken = restored = true;
            if (noting())
                std::fprintf(stderr, "ramix: put back the old archive %s of %s, left aside by a run that ended\n",
                             shown(name).c_str(), shown(dir).c_str());
        } else if (sys::remove(aside) != 0) {
            tellerr("cannot delete old archive %s, kept as %s", shown(name).c_str(), shown(aside).c_str());
        } else if (noting()) {
            std::fprintf(stderr, "ramix: removed %s, an old archive of %s left aside by a run that ended, as %s is there\n",
                         shown(aside).c_str(), shown(dir).c_str(), shown(name).c_str());
        }
    }
    sys::findclose(&s);
    return restored;
}

// Unhides the old archive and gives it back its name. Says so where it
// can't, naming where it lies.
bool putback(const char* name, const OldArchive& old) {
    sys::setattr(old.aside, old.attributes);
    if (sys::rename(old.aside, name) == 0) return true;
    leftaside = true;
    tellerr("cannot put the old archive %s back; it is kept as %s", shown(name).c_str(), shown(old.aside).c_str());
    return false;
}

// Moves the old archive aside (see OldArchive). False, with a word and the
// old archive in its place, where that can't be done.
bool setaside(const char* name, std::uint16_t found, const char* dir, OldArchive& old) {
    old.attributes = found & ~0x8000u;
    old.present = asidename(name, old.aside) && sys::rename(name, old.aside) == 0;
    if (!old.present) {
        tellerr("can't archive %s: the old archive %s can't be moved aside", shown(dir).c_str(), shown(name).c_str());
        return false;
    }
    sys::setattr(old.aside, old.attributes | kHidden);
    // Where the file system keeps no hidden bit, an old archive set aside
    // in the directory being archived would go into the new archive.
    if (fexist(old.aside, 0) != 0 && fexist(lastpart(old.aside), 0) != 0) {
        if (putback(name, old))
            tellerr("can't archive %s: the old archive %s can't be hidden from the archiver; it is kept",
                    shown(dir).c_str(), shown(name).c_str());
        old.present = false;
        return false;
    }
    return true;
}

// Whether a plain file of that name is there.
bool madefile(const char* name) { return (fexist(name, kNotPlain) & (0x8000u | kNotPlain)) == 0x8000u; }

// Whether the current directory holds a file that the command line's
// patterns hand the archiver: a visible file, as the interpreter passes no
// other.
bool holdsmembers() {
    for (const char* pattern : {static_cast<const char*>(inwildcard), "*.arc"}) {
        sys::findrec rec{};
        sys::search s;
        bool found = sys::findfirst(pattern, 0, &rec, &s) == 0;
        sys::findclose(&s);
        if (found) return true;
    }
    return false;
}

// After the archiver: the old archive goes once the new one is there and
// the archiver said all went well; otherwise, and after a Ctrl-Break, it
// takes the place of whatever the archiver left, and the directory is
// reported.
void settle(const char* name, const char* dir, const OldArchive& old, int status) {
    bool made = madefile(name);
    // The run ends for a Ctrl-Break or a closed standard output, which may
    // well be why the archiver failed; it says so itself.
    bool broken = breakpending() || sys::outputclosed();
    if (status == 0 && made && !broken) {
        // The archiver renames a temporary file of its own, readable by its
        // owner alone, into place; the archive gets the permissions of any
        // file the program makes. A file system that refuses the change
        // (FAT keeps no permissions) leaves the archive as the archiver
        // made it, which is no failure of the archive.
        (void)sys::defaultmode(name);
        if (!old.present) return;
        if (sys::remove(old.aside) != 0) {
            leftaside = true;
            tellerr("cannot delete old archive %s, kept as %s", shown(name).c_str(), shown(old.aside).c_str());
        } else if (verbose)
            std::printf("Deleting old archive %s\n", name);
        return;
    }
    // Without an old archive there is nothing to put back; the archiver,
    // or the interpreter, has said what went wrong, and the directory is
    // left undone, unless it held no file to archive.
    if (!old.present) {
        if (status != 0 && !broken && holdsmembers()) leftundone();
        return;
    }
    const char* why = status != 0 ? "the archiver failed" : "the archiver made no archive";
    if (made && sys::remove(name) != 0) {
        tellerr("can't archive %s: %s, and its archive %s can't be removed; the old one is kept as %s",
                shown(dir).c_str(), why, shown(name).c_str(), shown(old.aside).c_str());
        return;
    }
    if (putback(name, old) && !broken)
        tellerr("can't archive %s: %s; the old archive %s is kept", shown(dir).c_str(), why, shown(name).c_str());
}

// The first file that a pattern of the command line hands the archiver
// and that the archiver would ask about: a name longer than its records
// hold, which it offers to cut. Only visible files count, as the
// interpreter passes no other, and the archiver skips directories.
bool longmember(const char* pattern, std::string& member) {
    sys::findrec rec{};
    sys::search s;
    bool found = false;
    for (int rc = sys::findfirst(pattern, 0, &rec, &s); rc == 0; rc = sys::findnext(&rec, &s)) {
        const char* candidate = sys::recname(rec);
        if (std::strlen(candidate) > kMemberName) {
            member = candidate;
            found = true;
            break;
        }
    }
    sys::findclose(&s);
    return found;
}

// With nobody at the console to answer, the archiver would ask about a
// long member name for ever; such a directory is reported and left as it
// is.
bool nobodytoanswer(const char* dir) {
    if (sys::interactive()) return false;
    std::string member;
    if (!longmember(inwildcard, member) && !longmember("*.arc", member)) return false;
    tellerr("can't archive %s: %s is not an 8.3 name", shown(dir).c_str(), shown(member).c_str());
    return true;
}

// Whether the run is to end at its next safe point: Ctrl-Break, or a
// standard output that a reader closed or that can't be written.
bool muststop() { return breakpending() || sys::outputclosed() || sys::outputerror() != nullptr; }

// The steps inside the directory dir, which is current: the archive
// chosen, the archiver run, and the old archive, set aside meanwhile,
// removed or put back.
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
    // one, the old one is set aside. Where it couldn't be deleted after,
    // or the name is taken by something that is no plain file, the
    // directory is left as it is. First an old archive that a run which
    // ended left aside is put back, or removed beside a newer one.
    std::uint16_t found = fexist(name, kNotPlain);
    if (recover(name, dir, found)) found = fexist(name, kNotPlain);
    if (found & kNotPlain) {
        tellerr("%s is not a file that an archive may replace; %s is not archived", shown(name).c_str(),
             shown(dir).c_str());
        return;
    }
    if (found & kReadOnly) {
        tellerr("cannot delete old archive %s; %s is not archived", shown(name).c_str(), shown(dir).c_str());
        return;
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
    if (nobodytoanswer(dir)) return;
    if (verbose) std::printf("%s\n", line);

    // The last point at which the run may end before the old archive is
    // back or gone: nothing is written to standard output from here until
    // then, so that neither a closed pipe nor its signal can come between.
    std::fflush(stdout);
    if (muststop()) return;
    OldArchive old;
    if (found == 0 || setaside(name, found, dir, old)) {
        // A Ctrl-Break before the archiver starts keeps it from starting;
        // one while it runs ends it, and the run once the directory is put
        // back.
        int status = breakpending() ? -1 : sys::system(line);
        settle(name, dir, old, status);
    }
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
