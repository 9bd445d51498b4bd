// Open directories of the drives, and the lookup of one name in one of
// them.
//
// Every directory is opened from its parent's descriptor, by the one name
// it has there, with O_NOFOLLOW|O_DIRECTORY: a symbolic link met on the
// way is never passed through, whatever is swapped for what while the
// program runs, and no operation reaches outside the drive. What the
// program then does to an entry names only the entry's own name relative
// to its directory's descriptor.
//
// The way to the directories in use is kept as a walk cursor per drive
// (two, for a copy's source and destination): the stack of descriptors
// from the drive's root down to the last directory used. A lookup goes
// back to what it shares with a cursor and opens only the rest. A kept
// directory is not confirmed again by its name: one that another program
// renames elsewhere while the run holds it is followed where it went, as
// fts, rm -rf and cp -r follow it. What the program itself removes or
// renames is dropped from the cursors at once. Beside the descriptors,
// what a lookup needs to know of a directory's names is kept (see
// find_entry), for as long as the directory stays unchanged.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/core/descriptors.h"
#include "platform/host/core/dirkey.h"

namespace host {

class OpenDir;
using DirRef = std::shared_ptr<const OpenDir>;

// One open directory. The descriptor is O_RDONLY where the directory may
// be read, O_PATH where it may only be passed through.
//
// A directory that a search described from its parent (see
// OpenDir::described) is opened only when something asks for its
// descriptor: a walk that only lists what a kept listing says of it needs
// none. It is then opened from its parent's descriptor as any other, and
// its device and inode must be those described; where they are not (the
// name now stands for another directory) or it can't be opened, it has no
// descriptor (fd() is -1, usable() says why) and stays without one.
class OpenDir {
public:
    OpenDir(int fd, bool readable) : fd_(fd), owned_(fd), readable_(readable) {}
    // A descriptor that keep owns (and closes): the directory as opened
    // and described elsewhere, its stat taken then, its listing read.
    OpenDir(int fd, std::shared_ptr<const void> keep, const struct stat& st);
    OpenDir(const OpenDir&) = delete;
    OpenDir& operator=(const OpenDir&) = delete;

    // The directory name in parent, as st (taken relative to parent's
    // descriptor, without following a link) describes it; not opened yet.
    static DirRef described(DirRef parent, std::string_view name, const struct stat& st);
    OpenDir(DirRef parent, std::string_view name, const struct stat& st);

    // -1 when a directory opened only now can't be had as described.
    int fd() const { return fd_ >= 0 ? fd_ : open_late(); }
    bool readable() const { return fd() >= 0 && readable_; }
    // Success when the descriptor is there or can be had; why not otherwise.
    Status usable() const { return fd() >= 0 ? Status() : Status(failed_); }
    // 0 when the host can't describe the directory.
    dev_t dev() const {
        if (!have_st_) current_stat();
        return st_.st_dev;
    }
    ino_t ino() const {
        if (!have_st_) current_stat();
        return st_.st_ino;
    }

    // The directory's stat, taken once per lookup (see open_dos_dir): what
    // the lookup that is going on has seen stays what it goes by, and the
    // next one looks again. nullptr when the host can't describe it.
    const struct stat* current_stat() const;
    // Takes the directory's stat again, for the rest of the lookup: after
    // the program itself has changed the directory.
    const struct stat* restat() const;
    // Moves the descriptor back to the start of the listing, unless it is
    // there still, or why it can't.
    Status rewind() const;

private:
    int open_late() const;

    mutable int fd_;
    mutable UniqueFd owned_;  // fd_, unless keep_ owns it
    mutable bool readable_;
    std::shared_ptr<const void> keep_;  // owns fd_ when set
    // How to open it, until it is: its parent and its name there, and the
    // failure of the open, once one has failed.
    mutable DirRef parent_;
    std::string name_;
    mutable Failure failed_ = verdict(EBADF);
    mutable struct stat st_ {};
    mutable bool have_st_ = false;    // st_ holds a stat, if not a current one
    mutable unsigned long seen_ = 0;  // the lookup that took st_; 0: none
    mutable bool read_ = false;       // the listing has been read from it
};

// The size of the buffers listings are read into, a batch of entries at a
// time (read_listing, core/hostio.h).
constexpr std::size_t kListingBufferSize = 32 * 1024;

// The program's thread's listing buffer, of kListingBufferSize bytes: its
// lookups and its searches read their listings into it, one at a time.
char* listing_buffer();

// Whether two stamps are the same to the nanosecond.
inline bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A component that a DOS path may name an entry by: not empty, "." or
// "..", and holding nothing the systems forbid in a name.
bool nameable_component(std::string_view part);

// The first count parts of a DOS path as a directory that was taken
// apart before under serial (see normalise, paths.h): a cursor that holds
// that very directory knows it again by the serial, without its names
// being compared. Serial 0 names none.
struct DirParts {
    std::uint64_t serial = 0;
    std::size_t count = 0;
};

// Opens the directory named by the first count parts of a DOS path on a
// drive (0 is A): the directory, with host_path set to its host path when
// asked for; the verdict ENOTDIR ("path not found") when the drive isn't
// mapped or a directory on the way is missing, isn't one, is a link, has a
// name the systems can't have, or can't be told apart from another by
// case; EMFILE or EACCES as verdicts where the drive's root can't be
// opened; the host's errno when it refuses another open. known, where it
// names the same count of parts, says which directory they are.
OrErrno<DirRef> open_dos_dir(int drive, const std::vector<std::string>& parts, std::size_t count,
                             std::string* host_path = nullptr, DirParts known = {});

// The same, but the directory that the cursor keeps at the end of the way
// is taken as it stands, not looked at again (as open_dos_dir_through
// takes a parent): for an open of an entry in it that a search has just
// served, where the open itself tells a directory that another program
// removed meanwhile (it holds nothing), and the caller then looks the way
// up afresh with open_dos_dir.
OrErrno<DirRef> open_kept_dos_dir(int drive, const std::vector<std::string>& parts, std::size_t count,
                                  DirParts known = {});

// Removes, of the program's own temporaries found in dir's listing (names
// only, read_listing), the plain files that a run that no longer exists
// left there: no process of its pid runs on this machine any more
// (process_runs). A pid that lives is left alone, whatever runs under it
// now.
// The program's thread only: the removal is told to the changes.
void remove_stale_temporaries(const OpenDir& dir, const std::vector<std::string>& temporaries);

enum class Match {
    kFound,    // exactly one entry is name without regard to case
    kMissing,  // none is
    kClash,    // two or more are: the systems can't hold them, so none counts
};

// Looks name up in dir without regard to case; found gets the host's
// spelling. Entries of one directory equal without regard to case all
// clash, the exactly spelled one included. What a lookup learns of a
// directory's names is kept while the directory's modification time stays
// the same (and had settled when it was read), so a directory is read
// once, not at every lookup. Where the directory can't be read, only the
// exact spelling is looked for.
Match find_entry(const OpenDir& dir, std::string_view name, std::string& found);

// Gives the directory name in parent, by other means than opening it
// (without following a link), or nullptr.
using ChildSource = DirRef (*)(const DirRef& parent, std::string_view name, void* context);

// Opens the parent of the directory that parts name, as open_dos_dir
// does, and asks child for the directory in it: that directory, kept as
// the one that parts name, when child gives one; the verdict ENOTDIR when
// it gives none; open_dos_dir's failure when the parent can't be had.
// The parent the cursor keeps is taken as it stands, not looked at again:
// where another program removed it, child finds nothing in it, and the
// caller's open_dos_dir then goes back and looks it up afresh.
OrErrno<DirRef> open_dos_dir_through(int drive, const std::vector<std::string>& parts, ChildSource child,
                                     void* context, DirParts known = {});

// Forgets every open directory and everything learnt of names: for when
// the program, or a child it ran, may have changed the tree, and for tests.
void forget_directories();

// Forgets what is known of the names of one directory (by device and
// inode), after a change to them.
void forget_names(dev_t dev, ino_t ino);

// After the program itself removed name from dir: what is known of dir's
// names loses that name and goes on serving, as of dir's modification
// time now, where it is what the lookup that found the name went by (seen
// is the modification time that lookup saw); otherwise it is forgotten.
// So a directory that the program is emptying is not read again at every
// removal, as it would be for two seconds after each change. The price: a
// change that another program makes in dir between that lookup and this
// call (or, where the file system's stamps are coarse, within the same
// tick after it) is not seen while the program goes on removing there.
// Removals can't make two names clash; another program's additions can,
// and such a clash could go unseen for that while. Nothing of this can
// lead outside a drive or through a link: that rests on the identity of
// the directories (the cursors' descriptors), not on what is known of names.
void names_removed(const OpenDir& dir, std::string_view name, const struct timespec& seen);

// Whether what is known of dir's names, kept up to date through the
// program's own removals from it (names_removed), still holds name as the
// host spells it. False where nothing is kept so: only the directory
// itself can tell then.
bool still_named_after_removals(const OpenDir& dir, std::string_view name);

// Drops the directory (by device and inode) and every one below it from
// the ways kept: for a directory that the program removed or renamed.
void forget_open_directory(dev_t dev, ino_t ino);

// After the program itself has made the entry name in dir: what is known
// of dir's names takes the new name in and stays usable, where it was
// current before the change, rather than being read again; otherwise it
// is forgotten. So the lookups of a directory the program fills cost the
// same per name whatever the directory holds: the names it adds are kept
// beside those read, and the directory is read again only once they
// outnumber those (or 64), which costs a read per so many names. A name
// another program makes in the same tick of the directory's modification
// time as one of these changes goes unseen until then.
void note_added(const OpenDir& dir, std::string_view name);

}  // namespace host
