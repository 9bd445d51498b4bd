#include "platform/host/entries/newfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/host/core/changes.h"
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
    // Made or emptied under its name, where the volume makes no file
    // without one (old then describes it): a close that fails removes it.
    bool in_place = false;
};

// The new contents, by descriptor. A record stays from the close of one
// for the next open of its descriptor: a copy makes one per file, and the
// record's strings keep their room. One not open holds no directory. The
// program's thread alone.
struct NewContents {
    ByFd<std::unique_ptr<Pending>> by_fd;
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
    p.replaces = p.drop = p.in_place = false;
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
    if (::linkat(fd, "", dirfd, name, AT_EMPTY_PATH) == 0) return {};
    if (errno != ENOENT && errno != EPERM) return failure("linkat", errno);
    return status_of("linkat", ::linkat(AT_FDCWD, fd_path(fd).c_str(), dirfd, name, AT_SYMLINK_FOLLOW));
}

// A name that no DOS path can spell (a ':' in it), so that the moment it
// lives no search returns it and no command touches it.
std::string temporary_name(unsigned attempt) {
    return ".ramix:" + std::to_string(::getpid()) + ":" + std::to_string(attempt);
}

// Gives the complete file open as fd its name: a new name linked in, or
// over the file replaced, linked under a temporary name and renamed over
// it, only while the name still stands for the file checked at the open.
Status give_name(int fd, const Pending& p) {
    int dirfd = p.dir->fd();
    const char* name = p.name.c_str();
    if (!p.replaces) {
        Status linked = link_fd(fd, dirfd, name);
        if (!linked.ok()) {
            names_changed(*p.dir);
            return linked.error() == EEXIST ? verdict(EACCES) : linked.why();
        }
        note_added(*p.dir, p.name);
        entries_changed(p.dir->dev(), p.dir->ino());
        return {};
    }
    struct stat now {};
    if (::fstatat(dirfd, name, &now, AT_SYMLINK_NOFOLLOW) != 0) return failure("fstatat", errno);
    if (!same_entry(now, p.old) || !S_ISREG(now.st_mode)) return verdict(EACCES);
    std::string temporary;
    for (unsigned attempt = 0;; ++attempt) {
        temporary = temporary_name(attempt);
        Status linked = link_fd(fd, dirfd, temporary.c_str());
        if (linked.ok()) break;
        if (linked.error() != EEXIST || attempt == 100) return linked.why();
    }
    // The file replaced is freed off this thread where it can be.
    UniqueFd holding = hold_for_freeing(dirfd, name, now);
    Status renamed;
    if (::renameat(dirfd, temporary.c_str(), dirfd, name) != 0) {
        renamed = failure("renameat", errno);
        (void)::unlinkat(dirfd, temporary.c_str(), 0);
    } else {
        free_later(std::move(holding));
    }
    names_changed(*p.dir);
    entries_changed(p.dir->dev(), p.dir->ino());
    return renamed;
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
    if (!volume_has(dir.dev(), Trait::kUnnamedFiles)) return UniqueFd();
    int fd;
    do fd = ::openat(dir.fd(), ".", O_TMPFILE | access | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        int err = errno;
        // A file system without O_TMPFILE, or an old kernel.
        if (volume_refuses(dir.dev(), Trait::kUnnamedFiles, err)) return UniqueFd();
        return failure("openat", err);
    }
    UniqueFd opened(fd);
    if (replaces) {
        if (h.st.st_uid != ::geteuid() || h.st.st_gid != ::getegid()) (void)::fchown(fd, h.st.st_uid, h.st.st_gid);
        (void)::fchmod(fd, h.st.st_mode & 0777);
    }
    Pending& p = record_new(fd, h);
    p.replaces = replaces;
    if (replaces) p.old = h.st;
    path.write_text(p.dos_path);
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

void written_in_place(int fd, const HostPath& h, const struct stat& st) {
    Pending& p = record_new(fd, h);
    p.old = st;
    p.in_place = true;
}

bool drop_new_files(const HandleTable& held, const DosPath& path, const HostPath& h) {
    bool dropped = false;
    held.each([&](const OpenHandle& open) {
        Pending* p = pending_of(open.fd);
        if (p == nullptr || p->in_place || !due_at(*p, path, h)) return;
        p->drop = true;
        dropped = true;
    });
    return dropped;
}

bool close_new_file(int fd, bool written, Status& rc) {
    Pending* p = pending_of(fd);
    if (p == nullptr) return false;
    bool naming = !p->in_place && !p->drop;
    rc = (written && !p->drop && verify_flag()) ? flush_file(fd) : Status();
    if (rc.ok() && naming) rc = give_name(fd, *p);
    bool made_known = rc.ok() && naming && ::fstat(fd, &p->made) == 0;
    Status closed = close_fd(fd, written);
    if (rc.ok()) rc = closed;
    if (!rc.ok() && p->in_place) {
        // It goes, while its name still stands for it.
        if (still_there(*p->dir, p->name, p->old).ok()) (void)::unlinkat(p->dir->fd(), p->name.c_str(), 0);
        names_changed(*p->dir);
    }
    // What the caller usually asks next of a copy is its attributes set.
    if (rc.ok() && made_known) note_new_file(p->dos_path, p->made);
    end_record(*p);
    return true;
}

bool discard_new_file(int fd, Status& rc) {
    Pending* p = pending_of(fd);
    if (p == nullptr) return false;
    bool unnamed = !p->in_place;
    end_record(*p);
    if (unnamed) rc = close_fd(fd, false);  // it never had a name: closing it is all
    return unnamed;
}

bool has_no_name(int fd) {
    const Pending* p = pending_of(fd);
    return p != nullptr && !p->in_place;
}

}  // namespace host
