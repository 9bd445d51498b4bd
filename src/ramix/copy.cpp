#include "ramix/copy.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ramix/cause.h"
#include "ramix/commands.h"
#include "ramix/globals.h"
#include "ramix/paths.h"
#include "ramix/progress.h"
#include "ramix/query.h"
#include "ramix/report.h"
#include "sys/sys.h"

namespace ramix {

namespace {

constexpr unsigned kReadOnly = 0x0001;
constexpr unsigned kHidden = 0x0002;
constexpr unsigned kSystem = 0x0004;
constexpr unsigned kDirectory = 0x0010;
constexpr unsigned kArchive = 0x0020;

// What the standard library's mkdir leaves in errno for access denied,
// and the system's own code for it, which docopyfile leaves there.
constexpr int kAccessErrno = 13;
#if RAMIX_OS2
constexpr int kAccessDenied = 5;
#endif
// The code docopyfile leaves with a read that failed because the source
// changed while it was copied (it is opened denying writers; a change
// means that denial was broken).
constexpr int kSharingViolation = 32;

// What the copy routine tells the program after each buffer: the
// progress line advances, and Ctrl-Break ends the copy.
constexpr sys::copyhooks kCopyHooks{progress::advance, breakpending};

// The destination of a directory or file of the source tree: outfnam
// followed by the part of the path below infnam. False when that would
// not fit in a path buffer; nothing is ever cut short.
bool destpath(const char* path, char (&dest)[kPathSize]) {
    std::size_t skip = static_cast<std::size_t>(inlen);
    std::size_t length = std::strlen(path);
    const char* below = length > skip ? path + skip : "";
    std::size_t head = std::strlen(outfnam);
    std::size_t tail = std::strlen(below);
    if (head + tail >= kPathSize) return false;
    std::memcpy(dest, outfnam, head);
    std::memcpy(dest + head, below, tail + 1);
    return true;
}

// A directory or file whose destination would be too long is said so,
// with its source path, after what standard output holds; the walk goes
// on without it.
void leftout(const char* path) {
    std::fflush(stdout);
    std::fprintf(stderr, "ramix: left out, its destination would be longer than %zu characters: %s\n",
                 kPathSize - 1, shown(path).c_str());
    leftoutdestination();
    leftundone();
}

// Whether a directory of that name exists, hidden or system ones too.
bool isdirectory(const char* path) { return (fexist(path, kDirectory | kHidden | kSystem) & kDirectory) != 0; }

// Whether dir, or one of the directories above it, is the very entry that
// other names, reached by another path: one folder under two drive
// letters, or a drive whose folder lies inside another drive's. Both are
// directory paths ending in a backslash; parts of dir that don't exist
// yet are nothing that other could be.
bool within(const char* dir, const char* other) {
    std::string up = dir;
    while (true) {
        if (sys::sameentry(up.c_str(), other)) return true;
        if (rootdirp(up.c_str()) || up.size() < 2) return false;
        // Up one level: the name and its backslash go.
        std::size_t parent = up.find_last_of('\\', up.size() - 2);
        if (parent == std::string::npos) return false;
        up.erase(parent + 1);
    }
}

stamp stampof(const sys::findrec& record) { return stamp{sys::recdate(record), sys::rectime(record)}; }

}  // namespace

void tcopy() {
    if (fncount != 2) {
        std::fputs("must supply two pathnames\n", stderr);
        usage();
    }
    if (subtreep(infnam, outfnam) || within(outfnam, infnam) || within(infnam, outfnam))
        fatalerr("Trees are not disjoint: %s, %s\n", shown(infnam).c_str(), shown(outfnam).c_str());
    dirnode* root = maketree(infnam);
    maptree(root, copydir, nullptr, copyfile);
}

void copydir(dirnode*, char* path) {
    char dest[kPathSize];
    if (!destpath(path, dest)) {
        leftout(path);
        return;
    }
    if (rootdirp(dest)) return;
    rmslash(dest);
    if (fexist(dest, kDirectory) != 0) return;
    if (verbose) std::printf("Creating directory: %s\n", dest);
    if (sys::mkdir(dest) != 0) {
        // Access denied stands both for an entry of that name that the
        // test above didn't see (a hidden directory, say), which the walk
        // goes into, and for a refusal (no permission to write the
        // parent): only a directory that is there now tells them apart.
        std::string why = because();
        if (errno == kAccessErrno && isdirectory(dest)) return;
        fatalerr("Could not create directory: %s%s\n", shown(dest).c_str(), why.c_str());
    }
}

void copyfile(dirnode*, char* path, sys::findrec* record) {
    unsigned attributes = sys::recattr(*record);
    unsigned remembered = attributes;
    char dest[kPathSize];
    // A file left out for a destination too long is not touched at all,
    // so a later /U still finds its archive bit.
    if (!destpath(path, dest)) {
        leftout(path);
        return;
    }

    // 1. The archive bit. It is cleared on the source only once the copy is
    // complete (below): a file left uncopied, for whatever reason, however
    // the run ends, keeps it, so that the next /U run copies it.
    bool update = (switches & SW_U) != 0;
    if (update) {
        if (!(attributes & kArchive)) return;
        remembered = attributes & ~kArchive;
    }
    // 2, 3. The destination, and whether a normal file of that name is
    // there; workname describes it then.
    std::uint16_t exists = fexist(dest, 0);
    // 4. Newer date. A destination that doesn't exist is older than any
    // source.
    if ((switches & SW_DATE) && exists != 0 && cmpdate(stampof(*record), stampof(workname)) != 1) return;
    // 5. Consent.
    if (!doquery("Copy file %s? (Y/N/A/Q): ", path)) return;
    // 6. An existing destination.
    if (exists != 0 && !(switches & SW_O)) {
        if (verbose) std::printf("File already exists: %s\n", dest);
        return;
    }
    // 7. A read-only destination, with /O as well.
    if (exists & kReadOnly) {
        if (verbose) std::printf("File is read-only: %s\n", dest);
        leftundone();
        return;
    }
    // 8, 9. The copy.
    if (verbose) std::printf("Copying %s to %s\n", path, dest);
    progress::begin(sys::recsize(*record));
    int result = sys::docopyfile(path, dest, kCopyHooks);
    [[maybe_unused]] int code = errno;
    // The cause of a failure, taken before anything else is asked of the
    // system.
    std::string why = result != sys::CP_OK ? because() : std::string();
    progress::end();
    if (result == sys::CP_OK) {
        // A copy without the attributes of its source (hidden, read-only)
        // is said so, and it is not done: its source keeps the archive
        // bit, so that the next /U run copies it again.
        if (sys::setattr(dest, remembered) != 0) {
            std::string unset = because();
            tellerr("could not set the attributes of %s%s", shown(dest).c_str(), unset.c_str());
            return;
        }
        // A source changed since its copy's last look keeps its archive
        // bit: the copy stays, as what the source held, and the next /U
        // run copies the change.
        if (update && sys::setattr(path, remembered) == kSharingViolation)
            tellerr("source changed while copied: %s", shown(path).c_str());
        return;
    }
    // A copy broken off by Ctrl-Break ends the run here.
    checkbreak();
    if (result == sys::CP_NOREAD && code == kSharingViolation) {
        tellerr("source changed while copied: %s", shown(path).c_str());
        return;
    }
    switch (result) {
        case sys::CP_NOSOURCE:
#if RAMIX_OS2
            if (code == kAccessDenied) {
                printerr("access to source file %s denied%s", shown(path).c_str(), why.c_str());
                return;
            }
#endif
            fatalerr("could not open source file: %s%s", shown(path).c_str(), why.c_str());
        case sys::CP_NODEST:
#if RAMIX_OS2
            if (code == kAccessDenied) {
                printerr("access to output file %s denied%s", shown(dest).c_str(), why.c_str());
                return;
            }
#endif
            fatalerr("could not open destination file: %s%s", shown(dest).c_str(), why.c_str());
        case sys::CP_NOREAD:
            fatalerr("could not read source file: %s%s", shown(path).c_str(), why.c_str());
        case sys::CP_NOWRITE:
            fatalerr("could not write destination file: %s%s", shown(dest).c_str(), why.c_str());
        default:
            fatalerr("could not allocate memory for copy");
    }
}

int cmpdate(stamp source, stamp dest) {
    // Year, month and day; then hours, minutes and two-second units.
    struct field {
        bool time;
        unsigned shift;
        unsigned mask;
    };
    static constexpr field fields[] = {
        {false, 9, 0x7F}, {false, 5, 0x0F}, {false, 0, 0x1F}, {true, 11, 0x1F}, {true, 5, 0x3F}, {true, 0, 0x1F},
    };
    for (const field& f : fields) {
        unsigned a = ((f.time ? source.time : source.date) >> f.shift) & f.mask;
        unsigned b = ((f.time ? dest.time : dest.date) >> f.shift) & f.mask;
        if (a != b) return a > b ? 1 : -1;
    }
    return 0;
}

}  // namespace ramix
