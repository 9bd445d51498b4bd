// What the file system of a device offers (Trait), found out once per
// device and asked here alone. What its type tells (statfs f_type) is
// looked at the first time a question needs it; what only a call's
// refusal tells counts as offered until a call on the device is refused,
// which the caller tells here, and the call isn't made there again.
//
// Safe from any thread: the read-ahead's workers ask too.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/host/core/entrystat.h"
#include "platform/host/core/result.h"

namespace host {

enum class Trait {
    // By its type:
    kFreesOffThread,   // a removed file held open loses its name at once,
                       // and freeing it takes long enough to hand off
                       // (ext4, XFS, Btrfs); no network file system
    kTrustedInodes,    // an inode number names one file for the run (not
                       // FUSE, which without use_ino hands out its own)
    kLateWriteErrors,  // write errors may come only at close (NFS, SMB,
                       // FUSE, 9P, Ceph)
    // Until a call is refused:
    kUnnamedFiles,  // files made with O_TMPFILE in a directory
    kXattrs,        // extended attributes
    // By its type and one read, once per device:
    kWindowsAttributes,  // each entry has the Windows attribute word and
                         // creation time, as NTFS through ntfs-3g keeps
                         // them (system.ntfs_attrib_be, 4 bytes, and
                         // system.ntfs_crtime_be): a FUSE volume on which
                         // the look at its type reads the word
};

// Whether the file system of device dev has the trait. fd is open on that
// file system (a directory or file of it) for the look at its type, which
// the traits by type need; -1 for the others. Where its type can't be
// looked at, none of those holds but kTrustedInodes, and it is looked at
// again next time. kWindowsAttributes is looked at with the type, on FUSE
// alone, by a read of the attribute word through fd (O_PATH will do);
// where that read fails otherwise than by a refusal or a missing value,
// it doesn't hold, and the type is looked at again next time.
bool volume_has(dev_t dev, Trait trait, int fd = -1);

// Whether err, from a call on device dev that needed kUnnamedFiles or
// kXattrs, says the file system lacks it: then that is recorded for the
// device.
bool volume_refuses(dev_t dev, Trait trait, int err);

// The allocation unit of device dev's file system, on which fd is open:
// its fragment size, at least 512 bytes; 512 where it can't be looked at.
std::uint64_t allocation_unit(dev_t dev, int fd);

// How a volume keeps the attribute bits of its entries: read for every
// plain file and directory a search reaches (by the read-ahead's workers
// too), changed by the program's thread. Each volume has one store.
class AttributeStore {
public:
    // What the store holds for one entry, read before a change to it.
    struct Record {
        std::string value;
        bool had = false;  // the entry has a record at all
    };

    // The attribute bits of the plain file or directory name in the
    // directory dirfd (with name "", of the file open as dirfd itself, not
    // an O_PATH descriptor), whose stat is st: known holds those its type,
    // permissions and name give (read-only among them).
    virtual unsigned bits(int dirfd, const char* name, const EntryStat& st, unsigned known) const = 0;
    // The record of that entry, to be changed.
    virtual Record record(int dirfd, const char* name, dev_t dev) const = 0;
    // Whether giving the entry st describes, whose record is old, the
    // attributes asked for (read-only, hidden, system, archive) changes
    // anything.
    virtual bool changes(const struct stat& st, const Record& old, unsigned attributes) const = 0;
    // What a copy's check of its source's end saw of the source (its
    // identity, size and times), for the change of the source's
    // attributes that follows the copy; identity tells whether its inode
    // number names it (kTrustedInodes).
    struct Copied {
        EntryStat seen;
        bool identity = false;
    };
    // Gives it those attributes: path names exactly that entry (a /proc
    // path of a descriptor held on it). After its copy (copied set), the
    // archive bit is cleared only while the entry is as its copy saw it,
    // and then for that state; else the change fails with EBUSY.
    virtual Status change(const char* path, const struct stat& st, const Record& old, unsigned attributes,
                          const Copied* copied = nullptr) const = 0;
    // Marks the plain file open as fd (for writing), just made on device
    // dev, hidden and system: the program's own temporary, as other
    // programs that read the store see it. False where it isn't marked.
    virtual bool mark_temporary(int fd, dev_t dev) const = 0;
    // Takes that mark off again, before the file takes its name: it then
    // holds no record, as any file just made.
    virtual Status unmark_temporary(int fd) const = 0;

protected:
    ~AttributeStore() = default;
};

// Whether the file now is as its copy saw it (the same identity where it
// counts, size and times): what a store's change after a copy asks.
bool still_as_copied(const EntryStat& now, const AttributeStore::Copied& copied);

// The attribute store of device dev's file system, on which fd is open
// (as volume_has takes it: the store is chosen by the volume's type).
const AttributeStore& attribute_store(dev_t dev, int fd);

// Whether the file st describes, open as fd (O_PATH will do), has more
// than one name in directories. On a volume with kWindowsAttributes a
// file Windows gave a short name counts it among its links (st_nlink 2
// for one long name), which is no other name for it there.
bool several_names(int fd, const struct stat& st);

// Forgets what was found out of every file system: for tests.
void forget_volumes();

}  // namespace host
