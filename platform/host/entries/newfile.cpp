#include "platform/host/entries/newfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/host/core/changes.h"
#include "platform/host/core/errors.h"
#include "platform/host/core/hostio.h"
#include "platform/host/core/names.h"
#include "platform/host/entries/attributes.h"
#include "platform/host/entries/fileparts.h"
#include "platform/host/entries/freeing.h"
#include "platform/host/entries/handles.h"
#include "platform/host/process/system.h"
#include "platform/host/volume/volume.h"

namespace host {

namespace {

// New content being written, from its open to its close.
struct Pending {
    bool open = false;      // the descriptor writes new content
    DirRef dir;             // where the file gets its name
    std::string name;       // the name it gets
    std::string dos_path;   // as the open named it (DosPath::text)
    bool replaces = false;  // over the file old describes
    struct stat old {};
    struct stat made {};    // the new file's own stat, taken at its close
    bool drop = false;      // its writer gave it up: closed without a name
    // Written under this temporary name in dir (empty: without a name,
    // O_TMPFILE), marked hidden and system where marked is set.
    std::string temporary;
    bool marked = false;
};

// The new contents, by descriptor. A record stays from the close of one
// for the next open of its descriptor: a copy makes one per file, and the
// record's strings keep their room. One not open holds no directory.
// next_attempt: the attempt count the next temporary name tries first,
// one past the last taken, so that files written side by side don't try
// the same names in turn. The program's thread alone.
struct NewContents {
    ByFd<std::unique_ptr<Pending>> by_fd;
    unsigned next_attempt = 0;
};

NewContents& contents() {
    static NewContents c;
    return c;
}

// The record of fd, nullptr where it writes no new content.
Pending* pending_of(int fd) {
    std::unique_ptr<Pending>* p = contents().by_fd.find(fd);
    return p != nullptr && *p && (*p)->open ? p->get() : nullptr;
}

// A record for fd's new content, due to get the name h names.
Pending& record_new(int fd, const HostPath& h) {
    std::unique_ptr<Pending>& slot = contents().by_fd.at(fd);
    if (!slot) slot = std::make_unique<Pending>();
    Pending& p = *slot;
    p.open = true;
    p.dir = h.parent;
    p.name = h.name;
    p.dos_path.clear();
    p.temporary.clear();
    p.replaces = p.drop = p.marked = false;
    p.old = p.made = {};
    return p;
}

// Ends a record, as its descriptor is closed.
void end_record(Pending& p) {
    p.open = false;
    p.dir.reset();
}

// Links the file open as fd into dir as name: by the descriptor itself,
// or where the kernel wants a privilege for that, through /proc.
Status link_fd(int fd, int dirfd, const char* name) {
    if (with_room([&] { return ::linkat(fd, "", dirfd, name, AT_EMPTY_PATH); }) == 0) return {};
    if (errno != ENOENT && errno != EPERM) return failure("linkat", errno);
    std::string path = fd_path(fd);
    return status_of("linkat",
                     with_room([&] { return ::linkat(AT_FDCWD, path.c_str(), dirfd, name, AT_SYMLINK_FOLLOW); }));
}

// Makes a name of the temporary form (names.h) in dirfd by make, tried
// with one attempt count after another while the name is taken; name
// gets the one made.
template <typename Make>
Status make_temporary(std::string& name, Make&& make) {
    NewContents& c = contents();
    for (unsigned tried = 0;; ++tried) {
        name = temporary_name(::getpid(), c.next_attempt);
        c.next_attempt = (c.next_attempt + 1) % kTemporaryAttempts;
        Status made = make(name.c_str());
        if (made.ok() || made.error() != EEXIST || tried == 1000) return made;
    }
}

// Replaces the name p gets, in its directory, with from: only while that
// name still stands for the file checked at the open. The file replaced
// is freed off this thread where it can be.
Status rename_over(const Pending& p, const char* from) {
    int dirfd = p.dir->fd();
    const char* name = p.name.c_str();
    struct stat now {};
    if (::fstatat(dirfd, name, &now, AT_SYMLINK_NOFOLLOW) != 0) return failure("fstatat", errno);
    if (!still_same_entry(now, p.old) || !S_ISREG(now.st_mode)) return verdict(EACCES);
    UniqueFd holding = hold_for_freeing(dirfd, name, now);
    if (with_room([&] { return ::renameat(dirfd, from, dirfd, name); }) != 0) return failure("renameat", errno);
    free_later(std::move(holding));
    return {};
}

// Gives from, in p's directory, the new name p gets, never over a name
// that appeared meanwhile: by renameat2 without replacing, or where the
// file system can't rename so (FUSE), by a link under the name and the
// temporary's removal; only where it makes no links either, by a rename
// once a look finds the name free.
Status rename_new(const Pending& p, const char* from) {
    int dirfd = p.dir->fd();
    const char* name = p.name.c_str();
    if (with_room([&] { return ::renameat2(dirfd, from, dirfd, name, RENAME_NOREPLACE); }) == 0) return {};
    int err = errno;
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return failure("renameat2", err);
    // A link fails where the name is taken, as such a rename would; the
    // temporary name goes after it.
    if (with_room([&] { return ::linkat(dirfd, from, dirfd, name, 0); }) == 0) {
        (void)::unlinkat(dirfd, from, 0);
        return {};
    }
    if (errno == EEXIST) return failure("linkat", EEXIST);
    // A volume without hard links (FAT, many SMB servers): a look, then a
    // rename, which would replace a file another program made in between.
    struct stat now {};
    if (::fstatat(dirfd, name, &now, AT_SYMLINK_NOFOLLOW) == 0) return failure("renameat2", EEXIST);
    if (errno != ENOENT) return failure("fstatat", errno);
    return status_of("renameat", with_room([&] { return ::renameat(dirfd, from, dirfd, name); }));
}

// After the file was named, or failed to be: a new name is taken into
// what is known of the directory's names (the temporary never was).
void naming_told(const Pending& p, const Status& named) {
    if (named.ok() && !p.replaces)
        note_added(*p.dir, p.name);
    else
        names_changed(*p.dir);
    if (named.ok()) entries_changed(p.dir->dev(), p.dir->ino());
}

// Gives the complete file without a name open as fd its name: a new name
// linked in, or over the file replaced, linked under a temporary name and
// renamed over it (rename_over).
Status give_name(int fd, const Pending& p) {
    int dirfd = p.dir->fd();
    if (!p.replaces) {
        Status linked = link_fd(fd, dirfd, p.name.c_str());
        naming_told(p, linked);
        if (!linked.ok()) return linked.error() == EEXIST ? verdict(EACCES) : linked.why();
        return {};
    }
    std::string temporary;
    Status linked = make_temporary(temporary, [&](const char* name) { return link_fd(fd, dirfd, name); });
    if (!linked.ok()) return linked;
    Status renamed = rename_over(p, temporary.c_str());
    if (!renamed.ok()) (void)::unlinkat(dirfd, temporary.c_str(), 0);
    naming_told(p, renamed);
    return renamed;
}

// The temporary of p, closed, is the file that was written: a plain file
// of the size its descriptor gave before the close.
Status closed_whole(const Pending& p) {
    struct stat now {};
    if (::fstatat(p.dir->fd(), p.temporary.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
        return verdict_on(failure("fstatat", errno), kWriteFaultErrno);
    bool same = S_ISREG(now.st_mode) && now.st_size == p.made.st_size &&
                (!volume_has(now.st_dev, Trait::kTrustedInodes) || same_entry(now, p.made));
    return same ? Status() : Status(verdict_on(failure("close", EIO), kWriteFaultErrno));
}

// Closes the file written under p's temporary name, open as fd, and gives
// it its name once its close and the check after it succeeded; where
// anything fails, or it was dropped, the temporary goes. rc gets the
// result.
void close_temporary(int fd, Pending& p, bool written, Status& rc) {
    bool naming = !p.drop;
    rc = {};
    if (naming && p.marked) rc = attribute_store(p.dir->dev(), p.dir->fd()).unmark_temporary(fd);
    if (rc.ok() && naming && written && verify_flag()) rc = flush_file(fd);
    if (rc.ok() && naming && ::fstat(fd, &p.made) != 0) rc = failure("fstat", errno);
    Status closed = close_fd(fd, written);
    if (rc.ok()) rc = closed;
    if (rc.ok() && naming) rc = closed_whole(p);
    const char* temporary = p.temporary.c_str();
    if (rc.ok() && naming) {
        Status named = p.replaces ? rename_over(p, temporary) : rename_new(p, temporary);
        if (!named.ok() && named.error() == EEXIST) named = verdict(EACCES);
        rc = named;
    }
    if (!rc.ok() || !naming) {
        // It goes, while its name still stands for a plain file.
        struct stat st {};
        if (::fstatat(p.dir->fd(), temporary, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            (void)::unlinkat(p.dir->fd(), temporary, 0);
    }
    naming_told(p, naming ? rc : Status(verdict(ECANCELED)));
}

// Whether the descriptor of dir can be written without a name: the
// volume makes such files, and reports write errors before the close.
bool unnamed_files_in(const OpenDir& dir) {
    return volume_has(dir.dev(), Trait::kUnnamedFiles) && !volume_has(dir.dev(), Trait::kLateWriteErrors, dir.fd());
}

// Opens a file without a name in dir, for writing with the access flags
// given; an empty descriptor where the volume makes none.
OrErrno<UniqueFd> open_unnamed(const OpenDir& dir, int access) {
    if (!unnamed_files_in(dir)) return UniqueFd();
    int fd = with_room([&] {
        int got;
        do got = ::openat(dir.fd(), ".", O_TMPFILE | access | O_CLOEXEC, 0666);
        while (got < 0 && errno == EINTR);
        return got;
    });
    if (fd >= 0) return UniqueFd(fd);
    int err = errno;
    // A file system without O_TMPFILE, or an old kernel.
    if (volume_refuses(dir.dev(), Trait::kUnnamedFiles, err)) return UniqueFd();
    return failure("openat", err);
}

// Where a signal ends the run while it waits on its output, the
// temporaries of the files being written go with it: the next run would
// remove them, but the user sees the folder before that.
void remove_open_temporaries() {
    contents().by_fd.each([](std::unique_ptr<Pending>& p) {
        if (p && p->open && !p->temporary.empty()) (void)::unlinkat(p->dir->fd(), p->temporary.c_str(), 0);
    });
}

// Opens a new plain file under a temporary name in dir, for writing with
// the access flags given; temporary gets the name.
OrErrno<UniqueFd> open_temporary(const OpenDir& dir, int access, std::string& temporary) {
    static const bool registered = (on_abrupt_end(remove_open_temporaries), true);
    (void)registered;
    UniqueFd opened;
    Status made = make_temporary(temporary, [&](const char* name) -> Status {
        OrErrno<UniqueFd> got = open_retrying("openat", [&] {
            return with_room([&] {
                int fd;
                do fd = ::openat(dir.fd(), name, access | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
                while (fd < 0 && errno == EINTR);
                return fd;
            });
        });
        if (!got.ok()) return got.why();
        opened = got.take();
        return {};
    });
    if (!made.ok()) return made.why();
    return opened;
}

// Whether the file without a name p is due to get the name that path,
// found as h, names: the same DOS path, or the same name in the same
// directory (where the way there has changed meanwhile, one of the two
// still holds).
bool due_at(const Pending& p, const DosPath& path, const HostPath& h) {
    if (same_name(path.text(), p.dos_path)) return true;
    bool found = h.presence == Presence::kFound || h.presence == Presence::kLastMissing;
    if (!found || h.is_root || h.parent == nullptr) return false;
    return h.parent->dev() == p.dir->dev() && h.parent->ino() == p.dir->ino() && same_name(h.name, p.name);
}

}  // namespace

OrErrno<UniqueFd> open_new_file(const HostPath& h, const DosPath& path, int access, bool replaces) {
    const OpenDir& dir = *h.parent;
    OrErrno<UniqueFd> unnamed = open_unnamed(dir, access);
    if (!unnamed.ok()) return unnamed.why();
    UniqueFd opened = unnamed.take();
    std::string temporary;
    if (!opened) {
        OrErrno<UniqueFd> made = open_temporary(dir, access, temporary);
        if (!made.ok()) return made.why();
        opened = made.take();
    }
    int fd = opened.get();
    if (replaces) {
        if ((h.st.st_uid != ::geteuid() || h.st.st_gid != ::getegid()) && ::fchown(fd, h.st.st_uid, h.st.st_gid) != 0) {
            // Where the process may not give the old file's owner, the new
            // content keeps the process's own.
        }
        (void)::fchmod(fd, h.st.st_mode & 0777);
    }
    Pending& p = record_new(fd, h);
    p.replaces = replaces;
    if (replaces) p.old = h.st;
    path.write_text(p.dos_path);
    if (!temporary.empty()) {
        p.temporary = std::move(temporary);
        p.marked = attribute_store(dir.dev(), dir.fd()).mark_temporary(fd, dir.dev());
    }
    // All a change through it needs: a plain file of h's device with one
    // name. Its own stat is taken at its close, once written: a stat taken
    // now would make the kernel give each write after it a fine-grained
    // change time.
    struct stat st {};
    st.st_dev = dir.dev();
    st.st_ino = kNoIdentity;
    st.st_mode = S_IFREG;
    remember_home(fd, dir, st);
    return opened;
}

bool drop_new_files(const HandleTable& held, const DosPath& path, const HostPath& h) {
    bool dropped = false;
    held.each([&](const OpenHandle& open) {
        Pending* p = pending_of(open.fd);
        if (p == nullptr || !due_at(*p, path, h)) return;
        p->drop = true;
        dropped = true;
    });
    return dropped;
}

bool close_new_file(int fd, bool written, Status& rc) {
    Pending* p = pending_of(fd);
    if (p == nullptr) return false;
    if (!p->temporary.empty()) {
        close_temporary(fd, *p, written, rc);
    } else {
        bool naming = !p->drop;
        rc = (written && naming && verify_flag()) ? flush_file(fd) : Status();
        if (rc.ok() && naming) rc = give_name(fd, *p);
        if (rc.ok() && naming && ::fstat(fd, &p->made) != 0) p->made.st_ino = kNoIdentity;
        Status closed = close_fd(fd, written);
        if (rc.ok()) rc = closed;
    }
    // What the caller usually asks next of a copy is its attributes set.
    if (rc.ok() && !p->drop && p->made.st_ino != kNoIdentity) note_new_file(p->dos_path, p->made);
    end_record(*p);
    return true;
}

bool discard_new_file(int fd, Status& rc) {
    Pending* p = pending_of(fd);
    if (p == nullptr) return false;
    if (!p->temporary.empty()) {
        p->drop = true;
        close_temporary(fd, *p, false, rc);
    } else {
        rc = close_fd(fd, false);  // it never had a name: closing it is all
    }
    end_record(*p);
    return true;
}

bool has_no_name(int fd) { return pending_of(fd) != nullptr; }

}  // namespace host
