// Opening, creating and replacing files as the systems' open calls do,
// and sharing them with other programs as far as the host can tell it: a
// file another process writes is told by a read lease it keeps from us.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/host/core/descriptors.h"
#include "platform/host/core/errors.h"
#include "platform/host/entries/fileparts.h"
#include "platform/host/entries/freeing.h"
#include "platform/host/entries/handles.h"
#include "platform/host/entries/newfile.h"
#include "platform/host/lookup/described.h"
#include "platform/host/process/system.h"

namespace host {

namespace {

// How every file is opened: never following a link, never taking a
// terminal as the controlling one, and not waiting on a FIFO that was
// swapped in (O_NONBLOCK). Only plain files are ever handed on (the caller
// checks what it got), and on those O_NONBLOCK changes no read or write,
// so it stays set. New files get 0666 less the umask, as the host's
// programs give them.
constexpr int kOpenFlags = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// openat of the entry h names, relative to the descriptor of its
// directory; where no descriptor is to spare, tried once more after the
// kept ones are closed, and where a creation finds no room, once the
// files waiting to be freed are.
OrErrno<UniqueFd> open_entry_of(const HostPath& h, int flags) {
    return open_retrying("openat", [&] {
        return with_room([&] {
            int got;
            do got = ::openat(h.parent->fd(), h.name.c_str(), flags | kOpenFlags, 0666);
            while (got < 0 && errno == EINTR);
            return got;
        });
    });
}

int access_flags(Access access) {
    return access == Access::kRead ? O_RDONLY : access == Access::kWrite ? O_WRONLY : O_RDWR;
}

// Why an open of one name failed with err. A name that has become a link
// (ELOOP with O_NOFOLLOW) or a FIFO without a reader (ENXIO) is a system
// entry; a file another program holds a lease on is in use.
Failure open_error(const Failure& f) {
    switch (f.err) {
        case ELOOP:
        case ENXIO:
            return refusal(Cause::kHiddenOrSystem);
        case EAGAIN:
            return verdict(EBUSY);
        default:
            return f;
    }
}

// A read lease can't be had on a descriptor open for writing, so whether
// another process writes the plain file h resolved to is told through a
// descriptor of its own, read only (held_for_writing); where the file
// can't be opened for reading nothing can be told.
bool writers_on(const HostPath& h) {
    auto probe = open_entry_of(h, O_RDONLY);
    if (!probe.ok()) return false;
    int fd = probe->get();
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && same_entry(st, h.st) && held_for_writing(fd);
}

// Whether a file made or replaced for request is new content, written
// under no name until its close (newfile.h): every request for writing
// that doesn't open an existing file as it is (if_exists kReplace or
// kFail). It has no name until close_file gives it one, complete, with
// the owner and permissions of the file it replaces; a name that another
// program made meanwhile is not replaced (access denied at the close).
// The refusals are made at the open, as for any replacement. So no
// existing file is ever emptied or written into by a replacement.
bool unnamed_wanted(const OpenRequest& request) {
    return request.access != Access::kRead && request.if_exists != IfExists::kOpen;
}

// Creates the missing last component of h as a new file under its name,
// open with the access flags given, st its stat. It gives the descriptor;
// a name that appeared meanwhile gives exists, so that the caller can look
// again.
OrErrno<int> create_named(const HostPath& h, int access, bool& exists, struct stat& st) {
    auto made = open_entry_of(h, access | O_CREAT | O_EXCL);
    if (!made.ok()) {
        exists = made.error() == EEXIST;
        return open_error(made.why());
    }
    UniqueFd opened = made.take();
    // What O_EXCL made is a plain file; its stat gives the handles its
    // identity.
    Status looked = status_of("fstat", ::fstat(opened.get(), &st));
    if (looked.ok() && !S_ISREG(st.st_mode)) looked = verdict(EACCES);
    if (!looked.ok()) {
        // What was made here is removed again, and only that.
        if (still_there(*h.parent, h.name, st).ok()) (void)::unlinkat(h.parent->fd(), h.name.c_str(), 0);
        names_changed(*h.parent);
        return looked.why();
    }
    note_added(*h.parent, h.name);
    remember_home(opened.get(), *h.parent, st);
    return opened.release();
}

// Whether request may open the existing entry h: only a plain file, not
// for writing when read-only, not replaced when read-only or hidden, not
// against a handle or another process that shares it otherwise.
Status may_open(const HostPath& h, const OpenRequest& request) {
    if (h.is_root) return refusal(Cause::kIsDirectory);
    unsigned bits = attributes_of(h);
    if (bits & (kDirectory | kSystem)) return refusal(refusal_for(bits));
    bool writing = request.access != Access::kRead;
    if (request.if_exists == IfExists::kReplace && (bits & (kReadOnly | kHidden))) return refusal(refusal_for(bits));
    if (writing && (bits & kReadOnly)) return refusal(Cause::kReadOnly);
    if (request.held != nullptr && request.held->conflicts(h.st.st_dev, h.st.st_ino, request.access, request.share))
        return verdict(EBUSY);
    if (request.share == Share::kDenyWriters && writing && writers_on(h)) return verdict(EBUSY);
    return {};
}

// Opens the existing plain file h as it is, as request says, under its
// name (a replacement is new content: unnamed_wanted). st gets its stat.
OrErrno<int> open_in_place(const HostPath& h, const OpenRequest& request, struct stat& st) {
    bool writing = request.access != Access::kRead;
    bool deny = request.share == Share::kDenyWriters;
    auto made = open_entry_of(h, access_flags(request.access));
    if (!made.ok()) return open_error(made.why());
    UniqueFd opened = made.take();
    int fd = opened.get();
    Status usable = status_of("fstat", ::fstat(fd, &st));
    if (usable.ok() && (!S_ISREG(st.st_mode) || !same_entry(st, h.st))) usable = verdict(EACCES);
    if (usable.ok() && writing && (st.st_mode & S_IWUSR) == 0) usable = refusal(Cause::kReadOnly);
    if (usable.ok() && deny && !writing && held_for_writing(fd)) usable = verdict(EBUSY);
    if (!usable.ok()) return usable.why();
    if (deny && !writing) watch_source(fd, st);
    remember_home(fd, *h.parent, h.st);
    return opened.release();
}

// Opens the plain file h found by name (not described yet) for a request
// that reads it as it is: opened first, never following a link nor
// waiting on a FIFO, and then described by one fstat and one read of its
// attributes through the descriptor (or as the search that served it
// described them, where it is still that file as it was then), which the
// status query uses again. Its result has no descriptor (fd -1), with
// nothing open, where what was opened is no plain file or the open failed:
// the way that describes the entry first then has the last word, and says
// why in its own terms.
OrErrno<OpenResult> open_found_for_reading(const HostPath& h, const OpenRequest& request) {
    OpenResult unsettled;
    auto made = open_entry_of(h, O_RDONLY);
    if (!made.ok()) return unsettled;
    UniqueFd opened = made.take();
    int fd = opened.get();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return unsettled;  // a FIFO or device: closed unread
    const Described* d = take_served(h.parent->dev(), h.parent->ino(), h.name, &st);
    unsigned bits = d != nullptr ? d->attributes : entry_attributes(fd, "", h.name, entry_stat(st));
    if (bits & (kDirectory | kSystem)) return refusal(refusal_for(bits));
    if (request.held != nullptr && request.held->conflicts(st.st_dev, st.st_ino, Access::kRead, request.share))
        return verdict(EBUSY);
    if (request.share == Share::kDenyWriters && held_for_writing(fd)) return verdict(EBUSY);
    if (request.share == Share::kDenyWriters) watch_source(fd, st);
    keep_bits(fd, bits, st.st_ctim);
    remember_home(fd, *h.parent, st);
    return OpenResult{opened.release(), Opened::kExisted, st.st_dev, st.st_ino};
}

// Opens dos_path for writing, made or replaced, as open_entry does.
OrErrno<OpenResult> open_for_writing(std::string_view dos_path) {
    return open_entry(dos_path, OpenRequest{Access::kWrite, IfExists::kReplace, IfMissing::kCreate, Share::kAny,
                                            nullptr});
}

}  // namespace

bool held_for_writing(int fd) {
    if (!ignore_lease_signal() && ::fcntl(fd, F_SETSIG, SIGURG) != 0) return false;
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
        return false;
    }
    return errno == EAGAIN;
}

OrErrno<OpenResult> open_entry(std::string_view dos_path, const OpenRequest& request) {
    if (request.if_exists == IfExists::kReplace && request.access == Access::kRead) return verdict(EINVAL);
    DosPath path = normalise(dos_path);
    // A source opened denying writers is watched, and known by its path.
    bool watched = request.share == Share::kDenyWriters && request.access == Access::kRead;
    if (request.access == Access::kRead && request.if_exists == IfExists::kOpen) {
        HostPath h = resolve_served_name(path);
        if (h.presence == Presence::kFound && !h.is_root) {
            OrErrno<OpenResult> opened = open_found_for_reading(h, request);
            if (opened.ok() && opened->fd >= 0 && watched) name_watched_source(opened->fd, path);
            if (!opened.ok() || opened->fd >= 0) return opened;
        }
    }
    // A file that another program makes between the lookup and the
    // creation is then treated as the existing file it is.
    for (int attempt = 0;; ++attempt) {
        HostPath h = resolve(path, HostText::kNone);
        bool missing = h.presence == Presence::kLastMissing;
        if (missing && request.if_missing == IfMissing::kFail) return verdict(ENOENT);
        if (!missing && h.presence != Presence::kFound) return found_status(h).why();
        if (!missing && request.if_exists == IfExists::kFail) return verdict(kFileExistsErrno);
        if (!missing) {
            if (Status may = may_open(h, request); !may) return may.why();
        }
        Opened what = missing ? Opened::kCreated
                      : request.if_exists == IfExists::kReplace ? Opened::kReplaced
                                                                : Opened::kExisted;
        bool unnamed = unnamed_wanted(request);
        if (unnamed) {
            auto made = open_new_file(h, path, access_flags(request.access), !missing);
            if (!made.ok()) return made.why();
            // Known by the DOS path it was opened by; a replacement is a
            // file of its own, which the handles tell by its identity.
            return OpenResult{made->release(), what, h.parent->dev(), kNoIdentity};
        }
        bool exists = false;
        struct stat st {};
        OrErrno<int> opened = missing ? create_named(h, access_flags(request.access), exists, st)
                                      : open_in_place(h, request, st);
        if (exists && attempt < 2) continue;
        if (!opened.ok()) return opened.why();
        if (watched) name_watched_source(*opened, path);
        return OpenResult{*opened, what, st.st_dev, st.st_ino};
    }
}

OrErrno<int> open_file(std::string_view dos_path, Access access) {
    OpenRequest request;
    request.access = access;
    OrErrno<OpenResult> opened = open_entry(dos_path, request);
    if (!opened.ok()) return opened.why();
    return opened->fd;
}

OrErrno<Created> create_file(std::string_view dos_path) {
    OrErrno<OpenResult> opened = open_for_writing(dos_path);
    if (!opened.ok()) return opened.why();
    return Created{opened->fd, opened->opened == Opened::kCreated};
}

OrErrno<int> create_copy(std::string_view dos_path) {
    OrErrno<OpenResult> opened = open_for_writing(dos_path);
    if (!opened.ok()) return opened.why();
    return opened->fd;
}

}  // namespace host
