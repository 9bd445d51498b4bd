// What the parts of the file operations (fileops.h; README.md lists them)
// share, for entries/ alone: the host calls they make alike, the refusals,
// and what is kept of each descriptor they opened.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/host/core/entrystat.h"
#include "platform/host/entries/attributes.h"
#include "platform/host/entries/fileops.h"
#include "platform/host/lookup/dirs.h"
#include "platform/host/lookup/paths.h"
#include "platform/host/volume/volume.h"

namespace host {

inline bool same_entry(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the entry now describes, found by its name again, is still the
// one then described when that name was looked up before: the same
// identity where the volume's inode numbers can be trusted. Where they
// can't (FUSE without use_ino numbers entries by their path, and afresh
// once the kernel has forgotten one), a number may stay with the name
// when another file takes it, or change for the same file: the same type,
// size and modification time tell it there.
inline bool still_same_entry(const struct stat& now, const struct stat& then) {
    if ((now.st_mode & S_IFMT) != (then.st_mode & S_IFMT) || now.st_dev != then.st_dev) return false;
    if (volume_has(now.st_dev, Trait::kTrustedInodes)) return now.st_ino == then.st_ino;
    return now.st_size == then.st_size && now.st_mtim.tv_sec == then.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == then.st_mtim.tv_nsec;
}

// The attributes of an entry resolve() found (not a root).
inline unsigned attributes_of(const HostPath& h) {
    return entry_attributes(h.parent->fd(), h.name.c_str(), h.name, entry_stat(h.st));
}

// Why an entry of these attributes may not be changed: what makes it a
// system entry or a directory first, what hides it from a search next.
inline Cause refusal_for(unsigned bits) {
    if (bits & kSystem) return Cause::kHiddenOrSystem;
    if (bits & kDirectory) return Cause::kIsDirectory;
    if (bits & kHidden) return Cause::kHiddenOrSystem;
    return Cause::kReadOnly;
}

// After a change to the names of a directory.
inline void names_changed(const OpenDir& dir) { forget_names(dir.dev(), dir.ino()); }

// The name in dir still stands for the entry expected: success, or the
// failure to look or access denied for what stands there now.
inline Status still_there(const OpenDir& dir, const std::string& name, const struct stat& expected) {
    struct stat now {};
    if (::fstatat(dir.fd(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return failure("fstatat", errno);
    if (still_same_entry(now, expected)) return {};
    return verdict(EACCES);
}

// Whether the directory st is the root or the current directory of a
// mapped drive, lies on the way to a current directory, or is the
// process's working directory: none of those may be removed or renamed
// (rename.cpp).
bool in_use_by_a_drive(const struct stat& st);

// A record for each descriptor a part keeps something of.
template <typename Record>
class ByFd {
public:
    // The record of fd, nullptr where none was made.
    Record* find(int fd) {
        return fd >= 0 && static_cast<std::size_t>(fd) < records_.size() ? &records_[static_cast<std::size_t>(fd)]
                                                                         : nullptr;
    }
    // The record of fd (not negative), made where there is none, which may
    // throw bad_alloc.
    Record& at(int fd) {
        if (static_cast<std::size_t>(fd) >= records_.size()) records_.resize(static_cast<std::size_t>(fd) + 1);
        return records_[static_cast<std::size_t>(fd)];
    }

    // Calls visit with each record made.
    template <typename Visit>
    void each(Visit&& visit) {
        for (Record& r : records_) visit(r);
    }

private:
    std::vector<Record> records_;
};

// ---- Open descriptors (opened.cpp) -----------------------------------------

// close(2), never retried: on Linux the descriptor is gone even when the
// call is broken off (EINTR). An error on a written file (late write
// errors come here) is a write fault.
Status close_fd(int fd, bool written);

// A change through fd shows in the listing of its directory dir, where st
// (the file's stat) says it has one name; in every listing otherwise. The
// standard streams, which the layer didn't open, are left out, as another
// program's.
void remember_home(int fd, const OpenDir& dir, const struct stat& st);

// After a change to the file open as fd: told with its reach (changes.h).
void changed_through(int fd);

// Keeps the attributes of the file open as fd, as its open found them
// with the change time ctime, for its status query.
void keep_bits(int fd, unsigned bits, const struct timespec& ctime);

// Watches a source opened denying writers, for the change that read_file
// reports (fileops.h): st is its stat at the open.
void watch_source(int fd, const struct stat& st);

// The watched source open as fd was opened by dos_path (as DosPath::text
// spells it): once it is closed after its end was checked, what that
// check saw is kept for the change of its attributes that follows its
// copy, until taken or another watched source is named.
void name_watched_source(int fd, const DosPath& dos_path);

// What the check of the end of the watched source closed last saw, where
// that source was opened by path and nothing was taken of it since:
// copied gets it, and it is taken.
bool take_copied_source(const DosPath& path, AttributeStore::Copied& copied);

}  // namespace host
