#include "platform/host/entries/fileops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/host/entries/attributes.h"
#include "platform/host/entries/freeing.h"
#include "platform/host/core/causes.h"
#include "platform/host/core/descriptors.h"
#include "platform/host/lookup/dirs.h"
#include "platform/host/lookup/drives.h"
#include "platform/host/core/errors.h"
#include "platform/host/entries/handles.h"
#include "platform/host/core/hostio.h"
#include "platform/host/core/names.h"
#include "platform/host/lookup/paths.h"
#include "platform/host/core/changes.h"
#include "platform/host/lookup/described.h"
#include "platform/host/volume/volume.h"
#include "platform/host/process/system.h"

namespace host {

namespace {

// ---- One function per host call, its errno mapped inside -----------------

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

// How every file is opened: never following a link, never taking a
// terminal as the controlling one, and not waiting on a FIFO that was
// swapped in (O_NONBLOCK). Only plain files are ever handed on (the caller
// checks what it got), and on those O_NONBLOCK changes no read or write,
// so it stays set. New files get 0666 less the umask, as the host's
// programs give them.
constexpr int kOpenFlags = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// openat of one name in an open directory; where no descriptor is to
// spare, tried once more after the kept ones are closed.
OrErrno<UniqueFd> open_at(int dirfd, const char* name, int flags) {
    return open_retrying("openat", [&] {
        int got;
        do got = ::openat(dirfd, name, flags | kOpenFlags, 0666);
        while (got < 0 && errno == EINTR);
        return got;
    });
}

Status stat_fd(int fd, struct stat& st) { return status_of("fstat", ::fstat(fd, &st)); }

Status stat_at(int dirfd, const char* name, struct stat& st) {
    return status_of("fstatat", ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW));
}

Status truncate_fd(int fd) {
    int rc;
    do rc = ::ftruncate(fd, 0);
    while (rc != 0 && errno == EINTR);
    return status_of("ftruncate", rc);
}

Status unlink_at(int dirfd, const char* name, int flags) { return status_of("unlinkat", ::unlinkat(dirfd, name, flags)); }

Status mkdir_at(int dirfd, const char* name) { return status_of("mkdirat", ::mkdirat(dirfd, name, 0777)); }

// renameat2 with RENAME_NOREPLACE, so that nothing that appeared under the
// new name meanwhile is replaced. Where the file system can't do that
// (EINVAL, ENOSYS), the new name is looked at first and the plain call
// follows. EINVAL that remains is a directory moved below itself.
Status rename_at(int fromfd, const char* from, int tofd, const char* to) {
    if (::renameat2(fromfd, from, tofd, to, RENAME_NOREPLACE) == 0) return {};
    Failure failed = failure("renameat2", errno);
    if (failed.err == EINVAL || failed.err == ENOSYS) {
        struct stat st {};
        if (::fstatat(tofd, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return verdict(EACCES);
        if (::renameat(fromfd, from, tofd, to) == 0) return {};
        failed = failure("renameat", errno);
    }
    return failed.err == EINVAL ? verdict(EACCES) : failed;
}

Status set_times(int fd, std::time_t t) {
    struct timespec times[2] = {{t, 0}, {t, 0}};
    return status_of("futimens", ::futimens(fd, times));
}

// A write fault, whatever the host's reason err for failing call: the
// host's errno is its cause all the same.
Failure write_fault(const char* call, int err) { return verdict_on(failure(call, err), kWriteFaultErrno); }

// A failure to flush written data is a write fault, whatever the host's
// reason.
Status sync_fd(int fd) {
    if (::fsync(fd) == 0) return {};
    if (errno == EBADF) return verdict(EBADF);
    return write_fault("fsync", errno);
}

// close(2). On Linux the descriptor is gone even when the call is broken
// off (EINTR), so it is never retried. An error on a written file (NFS
// reports late write errors here) is a write fault.
Status close_fd(int fd, bool written) {
    if (::close(fd) == 0 || errno == EINTR) return {};
    if (errno == EBADF) return verdict(EBADF);
    if (!written) return failure("close", errno);
    return write_fault("close", errno);
}

// ---- What is kept of each descriptor the layer opened ---------------------
//
// One record a descriptor, reset at its close: where a change through it
// shows (below), what is known of a source it reads (watched), and the
// file without a name it writes (further down).

// The inode number the handles get for a file without a name: no file
// has it, so no file found by a lookup is taken for that one.
constexpr ino_t kNoIdentity = 0;

// Where a change through the descriptor shows (below).
struct FileHome {
    enum : unsigned char { kNotOurs, kOneDirectory, kManyNames } kind = kNotOurs;
    dev_t dev = 0;  // of the directory, for kOneDirectory
    ino_t ino = 0;
};

struct Unnamed {
    DirRef dir;             // where the file gets its name
    std::string name;       // the name it gets
    std::string dos_path;   // as the open named it (DosPath::text)
    bool replaces = false;  // over the file old describes
    struct stat old {};
    struct stat made {};    // the new file's own stat, taken at its close
    bool drop = false;      // its writer gave it up: closed without a name
    // Made or emptied under its name, where the host can't make a file
    // without one (old then describes it): a close that fails removes it.
    bool named = false;
};

struct FdState {
    bool watched = false;
    off_t size = 0;
    struct timespec ctime {};
    // What the reads of a watched source have taken so far. A source is
    // open for reading only, and the host layer never seeks: its position
    // moves only by reading, so once this reaches the size seen at the
    // open, the position is at least there.
    std::uint64_t consumed = 0;
    // The status taken by the read that found the end of a watched
    // source, for a status query that comes next on that descriptor.
    bool status_fresh = false;
    EntryStat status;
    // The attributes read at the open, which hold while the change time
    // is the one seen then.
    bool bits_known = false;
    unsigned bits = 0;
    struct timespec bits_ctime {};
    std::unique_ptr<Unnamed> unnamed;
    FileHome home;
};

struct Records {
    std::vector<FdState> by_fd;
    std::uint64_t end_reads_spared = 0;  // reads found at the end without reading
};

Records& records() {
    static Records r;
    return r;
}

// The state of fd, made when make is set; nullptr otherwise where none is.
FdState* fd_state(int fd, bool make) {
    auto& s = records().by_fd;
    if (fd < 0) return nullptr;
    if (static_cast<std::size_t>(fd) >= s.size()) {
        if (!make) return nullptr;
        s.resize(static_cast<std::size_t>(fd) + 1);
    }
    return &s[static_cast<std::size_t>(fd)];
}

// ---- Where a change through a descriptor shows ---------------------------
//
// A write, a new size or new stamps change what the listing of the file's
// directory says of it. The directory is kept by descriptor from the open
// on, so that the change can be told with its reach (changes.h); a file
// with more than one name shows in more listings than that one, and its
// change is told as one of unknown reach. Descriptors the host layer
// didn't open (the standard streams) are left out, as another program's.

void remember_home(int fd, const OpenDir& dir, const struct stat& st) {
    FdState* state = nullptr;
    try {
        state = fd_state(fd, true);
    } catch (const std::bad_alloc&) {
    }
    if (state == nullptr) return;  // left out: its changes are then told as of unknown reach
    state->home = st.st_nlink > 1 ? FileHome{FileHome::kManyNames, 0, 0}
                                  : FileHome{FileHome::kOneDirectory, dir.dev(), dir.ino()};
}

void forget_home(int fd) {
    if (FdState* state = fd_state(fd, false)) state->home = FileHome{};
}

// After a change to the file open as fd.
void changed_through(int fd) {
    const FdState* state = fd_state(fd, false);
    FileHome home = state != nullptr ? state->home : FileHome{};
    if (home.kind == FileHome::kOneDirectory)
        entries_changed(home.dev, home.ino);
    else if (home.kind == FileHome::kManyNames)
        invalidate_listings();
}

// ---- What the operations share -------------------------------------------

// Access denied, for the cause given.
Failure refuse(Cause cause) { return refusal(cause); }

// Why an entry of these attributes may not be changed: what makes it a
// system entry or a directory first, what hides it from a search next.
Cause refusal_for(unsigned bits) {
    if (bits & kSystem) return Cause::kHiddenOrSystem;
    if (bits & kDirectory) return Cause::kIsDirectory;
    if (bits & kHidden) return Cause::kHiddenOrSystem;
    return Cause::kReadOnly;
}

bool same_entry(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The attributes of an entry resolve() found (not a root): its type, its
// permissions, its name and its user.DOSATTRIB.
unsigned attributes_of(const HostPath& h) {
    return entry_attributes(h.parent->fd(), h.name.c_str(), h.name, entry_stat(h.st));
}

// Describes the entry h found by its name alone (resolve_name, not a
// root): its identity and type into h.st, its attributes into bits. As
// the search that served it described it, while the program has changed
// nothing in its directory since; by a look of its own otherwise. False
// when it is gone.
bool describe_found(HostPath& h, unsigned& bits) {
    if (const Described* d = take_served(h.parent->dev(), h.parent->ino(), h.name)) {
        h.st.st_dev = d->st.dev;
        h.st.st_ino = d->st.ino;
        h.st.st_mode = d->st.mode;
        h.st.st_size = static_cast<off_t>(d->st.size);
        bits = d->attributes;
        return true;
    }
    if (::fstatat(h.parent->fd(), h.name.c_str(), &h.st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    bits = attributes_of(h);
    return true;
}

// After a change to the names of a directory.
void names_changed(const OpenDir& dir) { forget_names(dir.dev(), dir.ino()); }

// The modification time of the directory that holds what h names, as the
// lookup that resolved h saw it: what names_removed goes by.
struct timespec parent_seen(const HostPath& h) {
    const struct stat* st = h.parent->current_stat();
    return st != nullptr ? st->st_mtim : timespec{};
}

// After the removal of what h names, whether or not it succeeded.
void name_removed(const HostPath& h, const struct timespec& seen, const Status& removed) {
    if (removed.ok())
        names_removed(*h.parent, h.name, seen);
    else
        names_changed(*h.parent);
}

// The name in dir still stands for the entry expected: success, or the
// failure to look or access denied for what stands there now.
Status still_there(const OpenDir& dir, const std::string& name, const struct stat& expected) {
    struct stat now {};
    Status looked = stat_at(dir.fd(), name.c_str(), now);
    if (!looked.ok()) return looked;
    if (same_entry(now, expected) && (now.st_mode & S_IFMT) == (expected.st_mode & S_IFMT)) return {};
    return verdict(EACCES);
}

// fd is open on the plain file expected describes, which may still be
// written when writing is asked for; st is what fstat said of it.
Status check_opened(int fd, const struct stat& expected, bool writing, struct stat& st) {
    Status looked = stat_fd(fd, st);
    if (!looked.ok()) return looked;
    if (!S_ISREG(st.st_mode) || !same_entry(st, expected)) return verdict(EACCES);
    if (writing && (st.st_mode & S_IWUSR) == 0) return refuse(Cause::kReadOnly);
    return {};
}

// Whether the directory st is the root or the current directory of a
// mapped drive, lies on the way to a current directory, or is the
// process's working directory: none of those may be removed or renamed.
bool in_use_by_a_drive(const struct stat& st) {
    struct stat cwd {};
    if (::stat(".", &cwd) == 0 && same_entry(cwd, st)) return true;
    for (int index = 0; index < kDriveLetters; ++index) {
        const Drive* d = drive(index);
        if (d == nullptr) continue;
        for (std::size_t k = 0; k <= d->cwd.size(); ++k) {
            OrErrno<DirRef> dir = open_dos_dir(index, d->cwd, k);
            if (!dir.ok()) break;
            const struct stat* ds = (*dir)->current_stat();
            if (ds != nullptr && same_entry(*ds, st)) return true;
        }
    }
    return false;
}

int access_flags(Access access) {
    switch (access) {
        case Access::kRead:
            return O_RDONLY;
        case Access::kWrite:
            return O_WRONLY;
        default:
            return O_RDWR;
    }
}

// ---- Files written under no name, and sources watched ---------------------
//
// A file that a copy writes is made with O_TMPFILE in its directory and
// gets its name only when it is closed, its data and stamps complete, so
// that whatever ends the run leaves no partial file under a real name: a
// name holds its old file or the whole new one. Over an existing file it
// is linked under a temporary name and renamed over it. A source opened
// denying writers is watched: its size and change time at the open are
// kept, and a read at its end that finds them changed reports a sharing
// violation (that denial was broken, as the host can't enforce it).

void watch_source(int fd, const struct stat& st) {
    FdState* state = fd_state(fd, true);
    state->watched = true;
    state->size = st.st_size;
    state->ctime = st.st_ctim;
    state->consumed = 0;
}

// Whether the watched source open as fd has been read up to its size at
// the open, not nothing, and is unchanged since: a read would find its
// end then, and need not be made. The look that tells it unchanged is the one a read
// finding the end makes anyway.
bool at_unchanged_end(int fd);

// Counts what a read of the watched source open as fd took.
void note_consumed(int fd, std::size_t n) {
    FdState* state = fd_state(fd, false);
    if (state != nullptr && state->watched) state->consumed += n;
}

// Keeps the attributes of the file open as fd, as its open found them
// with the change time ctime.
void keep_bits(int fd, unsigned bits, const struct timespec& ctime) {
    FdState* state = fd_state(fd, true);
    state->bits_known = true;
    state->bits = bits;
    state->bits_ctime = ctime;
}

// The attributes kept for fd, when the file's change time is still ctime.
bool kept_bits(int fd, const struct timespec& ctime, unsigned& bits) {
    FdState* state = fd_state(fd, false);
    if (state == nullptr || !state->bits_known || state->bits_ctime.tv_sec != ctime.tv_sec ||
        state->bits_ctime.tv_nsec != ctime.tv_nsec)
        return false;
    bits = state->bits;
    return true;
}

// Takes what is known of fd away, as it is being closed.
std::unique_ptr<Unnamed> forget_fd(int fd) {
    FdState* state = fd_state(fd, false);
    if (state == nullptr) return nullptr;
    std::unique_ptr<Unnamed> unnamed = std::move(state->unnamed);
    *state = FdState{};
    return unnamed;
}

// The record of a file written under no name, kept from the close of one
// for the open of the next: a copy makes one per file, and its strings
// keep their room. What it held is let go at the close, the directory
// first (a kept record holds no descriptor).
std::unique_ptr<Unnamed>& spare_unnamed() {
    static std::unique_ptr<Unnamed> spare;
    return spare;
}

std::unique_ptr<Unnamed> new_unnamed() {
    std::unique_ptr<Unnamed> u = std::move(spare_unnamed());
    if (!u) return std::make_unique<Unnamed>();
    u->name.clear();
    u->dos_path.clear();
    u->replaces = false;
    u->old = {};
    u->made = {};
    u->drop = false;
    u->named = false;
    return u;
}

void recycle_unnamed(std::unique_ptr<Unnamed> u) {
    if (!u) return;
    u->dir.reset();
    spare_unnamed() = std::move(u);
}

// The file without a name open as fd, nullptr for any other.
const Unnamed* unnamed_of(int fd) {
    FdState* state = fd_state(fd, false);
    return state != nullptr && state->unnamed && !state->unnamed->named ? state->unnamed.get() : nullptr;
}

// Whether the watched source open as fd has changed since its open.
bool source_changed(int fd) {
    FdState* state = fd_state(fd, false);
    if (state == nullptr || !state->watched) return false;
    struct timespec ctime {};
    if (!stat_entry(fd, "", state->status, &ctime)) return false;
    bool changed = state->status.size != static_cast<std::uint64_t>(state->size) ||
                   ctime.tv_sec != state->ctime.tv_sec || ctime.tv_nsec != state->ctime.tv_nsec;
    state->status_fresh = !changed;
    return changed;
}

bool at_unchanged_end(int fd) {
    FdState* state = fd_state(fd, false);
    // A file that says it is empty may be one whose reads make up their
    // content (procfs): it is read until a read finds nothing.
    if (state == nullptr || !state->watched || state->size <= 0 ||
        state->consumed < static_cast<std::uint64_t>(state->size))
        return false;
    return !source_changed(fd);
}

// Whatever is done through fd next makes the status kept for it old.
void status_used(int fd) {
    FdState* state = fd_state(fd, false);
    if (state != nullptr) state->status_fresh = false;
}

// The status of fd the last read kept, when nothing was done since; ctime
// gets its change time, which is the one seen at the open.
bool kept_status(int fd, EntryStat& out, struct timespec& ctime) {
    FdState* state = fd_state(fd, false);
    if (state == nullptr || !state->status_fresh) return false;
    state->status_fresh = false;
    out = state->status;
    ctime = state->ctime;
    return true;
}

// Opens a file with no name in dir, for writing with the access flags
// given; an empty descriptor where the volume makes none (a file system
// without O_TMPFILE, an old kernel): the file is then made under its name.
OrErrno<UniqueFd> open_unnamed(const OpenDir& dir, int access) {
    if (!volume_has(dir.dev(), Trait::kUnnamedFiles)) return UniqueFd();
    int fd;
    do fd = ::openat(dir.fd(), ".", O_TMPFILE | access | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0) return UniqueFd(fd);
    int err = errno;
    if (volume_refuses(dir.dev(), Trait::kUnnamedFiles, err)) return UniqueFd();
    return failure("openat", err);
}

// What a call that gives nothing but its success gives.
struct Done {};

// Links the file open as fd into dir as name: by the descriptor itself,
// or where the kernel wants a privilege for that, through /proc.
OrErrno<Done> link_fd(int fd, int dirfd, const char* name) {
    if (::linkat(fd, "", dirfd, name, AT_EMPTY_PATH) == 0) return Done{};
    if (errno != ENOENT && errno != EPERM) return failure("linkat", errno);
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, proc.c_str(), dirfd, name, AT_SYMLINK_FOLLOW) == 0) return Done{};
    return failure("linkat", errno);
}

// A name that no DOS path can spell (a ':' in it), so that the moment it
// lives no search returns it and no command touches it.
std::string temporary_name(unsigned attempt) {
    return ".ramix:" + std::to_string(::getpid()) + ":" + std::to_string(attempt);
}

// Gives the complete file open as fd its name: where it replaces a file,
// only while the name still stands for the file checked at the open.
Status give_name(int fd, const Unnamed& u) {
    int dirfd = u.dir->fd();
    const char* name = u.name.c_str();
    if (!u.replaces) {
        auto linked = link_fd(fd, dirfd, name);
        if (!linked.ok()) {
            names_changed(*u.dir);
            return linked.error() == EEXIST ? verdict(EACCES) : linked.why();
        }
        note_added(*u.dir, u.name);
        entries_changed(u.dir->dev(), u.dir->ino());
        return {};
    }
    struct stat now {};
    if (::fstatat(dirfd, name, &now, AT_SYMLINK_NOFOLLOW) != 0) return failure("fstatat", errno);
    if (!same_entry(now, u.old) || !S_ISREG(now.st_mode)) return verdict(EACCES);
    std::string temporary;
    for (unsigned attempt = 0;; ++attempt) {
        temporary = temporary_name(attempt);
        auto linked = link_fd(fd, dirfd, temporary.c_str());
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
    names_changed(*u.dir);
    entries_changed(u.dir->dev(), u.dir->ino());
    return renamed;
}

// Makes fd, a file without a name, the one that is to get the name h
// names at its close, in place of the file h found where replaces is set.
void attach_unnamed(int fd, const HostPath& h, bool replaces) {
    auto u = new_unnamed();
    u->dir = h.parent;
    u->name = h.name;
    u->replaces = replaces;
    if (replaces) u->old = h.st;
    fd_state(fd, true)->unnamed = std::move(u);
}

// Notes that fd, opened for a file that was to have no name, was made or
// emptied under the name h names instead: st describes it.
void attach_named(int fd, const HostPath& h, const struct stat& st) {
    auto u = new_unnamed();
    u->dir = h.parent;
    u->name = h.name;
    u->old = st;
    u->named = true;
    fd_state(fd, true)->unnamed = std::move(u);
}

// After a close that failed, of a file made or emptied under its name for
// a copy: it goes, while its name still stands for it.
void remove_failed(const Unnamed& u) {
    if (still_there(*u.dir, u.name, u.old).ok()) (void)::unlinkat(u.dir->fd(), u.name.c_str(), 0);
    names_changed(*u.dir);
}

// Opens the entry h names, relative to the descriptor of its directory.
OrErrno<UniqueFd> open_entry_of(const HostPath& h, int flags) {
    return open_at(h.parent->fd(), h.name.c_str(), flags);
}

// Whether a file made or replaced for request is to have no name until
// its close.
bool unnamed_wanted(const OpenRequest& request) {
    return request.unnamed && request.access != Access::kRead && request.if_exists != IfExists::kOpen;
}

// Gives out the file without a name just opened in h's directory, due to
// get h's name at its close (replacing the file there where replaces); it
// gives the descriptor. What st gets is all the handles need of it: a
// plain file of h's device, with an identity no lookup finds (it has no
// name, and no file has inode 0). Its own stat is taken at its close,
// once written: a stat taken now would make the kernel give each write
// after it a fine-grained change time.
OrErrno<int> hand_out_unnamed(UniqueFd opened, const HostPath& h, bool replaces, struct stat& st) {
    st = {};
    st.st_dev = h.parent->dev();
    st.st_ino = kNoIdentity;
    st.st_mode = S_IFREG;
    attach_unnamed(opened.get(), h, replaces);
    remember_home(opened.get(), *h.parent, st);
    return opened.release();
}

// Creates the missing last component of h as a new file, open with the
// access flags given; unnamed, it gets that name only at its close where
// the host allows. It gives the descriptor; a name that appeared
// meanwhile gives exists, so that the caller can look again.
OrErrno<int> create_new(const HostPath& h, int access, bool unnamed, bool& exists, struct stat& st) {
    exists = false;
    if (unnamed) {
        auto opened = open_unnamed(*h.parent, access);
        if (!opened.ok()) return opened.why();
        if (*opened) return hand_out_unnamed(opened.take(), h, false, st);
    }
    auto made = open_entry_of(h, access | O_CREAT | O_EXCL);
    if (!made.ok()) {
        exists = made.error() == EEXIST;
        return open_error(made.why());
    }
    UniqueFd opened = made.take();
    // What O_EXCL made is a plain file; its stat gives the handles its
    // identity.
    Status looked = stat_fd(opened.get(), st);
    if (looked.ok() && !S_ISREG(st.st_mode)) looked = verdict(EACCES);
    if (!looked.ok()) {
        // What was made here is removed again, and only that.
        struct stat now {};
        if (stat_at(h.parent->fd(), h.name.c_str(), now).ok() && same_entry(now, st))
            (void)::unlinkat(h.parent->fd(), h.name.c_str(), 0);
        names_changed(*h.parent);
        return looked.why();
    }
    note_added(*h.parent, h.name);
    remember_home(opened.get(), *h.parent, st);
    if (unnamed) attach_named(opened.get(), h, st);
    return opened.release();
}

// Whether the plain file h resolved to is held open for writing by
// another process. A read lease can't be had on a descriptor open for
// writing, so the file is looked at through a descriptor of its own, read
// only; where the file can't be opened for reading nothing can be told.
bool writers_on(const HostPath& h) {
    auto probe = open_entry_of(h, O_RDONLY);
    if (!probe.ok()) return false;
    int fd = probe->get();
    struct stat st {};
    return stat_fd(fd, st).ok() && S_ISREG(st.st_mode) && same_entry(st, h.st) && held_for_writing(fd);
}

// The file that is to replace the plain file h found, once complete: a
// file without a name in the same directory, with the old file's owner
// and permissions as far as they can be given. The old file is left as it
// is. Its descriptor, the failure, or kNoUnnamedFiles where the host
// can't make such a file: the caller then empties the old one.
constexpr int kNoUnnamedFiles = -1;
OrErrno<int> replace_unnamed(const HostPath& h, Access access) {
    auto made = open_unnamed(*h.parent, access_flags(access));
    if (!made.ok()) return made.why();
    if (!*made) return kNoUnnamedFiles;
    UniqueFd opened = made.take();
    if (h.st.st_uid != ::geteuid() || h.st.st_gid != ::getegid())
        (void)::fchown(opened.get(), h.st.st_uid, h.st.st_gid);
    (void)::fchmod(opened.get(), h.st.st_mode & 0777);
    struct stat st {};
    return hand_out_unnamed(std::move(opened), h, true, st);
}

// Opens the existing entry h as open_entry says: only a plain file, not
// for writing when read-only, not replaced when read-only or hidden; an
// existing file is truncated only once it is known to be the plain file
// that was resolved. It gives the descriptor.
OrErrno<int> open_existing(const HostPath& h, const OpenRequest& request) {
    if (h.is_root) return refuse(Cause::kIsDirectory);
    unsigned bits = attributes_of(h);
    if (bits & (kDirectory | kSystem)) return refuse(refusal_for(bits));
    Access access = request.access;
    Share share = request.share;
    bool replace = request.if_exists == IfExists::kReplace;
    bool writing = access != Access::kRead;
    if (replace && (bits & (kReadOnly | kHidden))) return refuse(refusal_for(bits));
    if (writing && (bits & kReadOnly)) return refuse(Cause::kReadOnly);
    if (request.held != nullptr && request.held->conflicts(h.st.st_dev, h.st.st_ino, access, share))
        return verdict(EBUSY);
    if (share == Share::kDenyWriters && writing && writers_on(h)) return verdict(EBUSY);
    if (replace && request.unnamed) {
        OrErrno<int> replacement = replace_unnamed(h, access);
        if (!replacement.ok() || *replacement != kNoUnnamedFiles) return replacement;
    }

    auto made = open_entry_of(h, access_flags(access));
    if (!made.ok()) return open_error(made.why());
    UniqueFd opened = made.take();
    struct stat st {};
    Status usable = check_opened(opened.get(), h.st, writing, st);
    if (usable.ok() && share == Share::kDenyWriters && !writing && held_for_writing(opened.get()))
        usable = verdict(EBUSY);
    if (usable.ok() && replace) usable = truncate_fd(opened.get());
    if (!usable.ok()) return usable.why();
    if (share == Share::kDenyWriters && !writing) watch_source(opened.get(), st);
    if (replace && request.unnamed) attach_named(opened.get(), h, st);
    remember_home(opened.get(), *h.parent, h.st);
    if (replace) changed_through(opened.get());
    return opened.release();
}

// The attributes of the plain file h found, now open and described by
// st (open as fd): as the search that served it described them, where it
// is still that file as it was then; read through the descriptor
// otherwise.
unsigned described_bits(int fd, const HostPath& h, const struct stat& st) {
    if (const Described* d = take_served(h.parent->dev(), h.parent->ino(), h.name, &st)) return d->attributes;
    return entry_attributes(fd, "", h.name, entry_stat(st));
}

// Opens the plain file h found by name (not described yet) for a request
// that reads it as it is: opened first, never following a link nor
// waiting on a FIFO, and then described by one fstat and one read of its
// attributes through the descriptor, which the status query uses again.
// Its result has no descriptor (fd -1), with nothing open, where what was
// opened is no plain file or the open failed: the way that describes the
// entry first then has the last word, and says why in its own terms.
OrErrno<OpenResult> open_found_for_reading(const HostPath& h, const OpenRequest& request) {
    OpenResult unsettled;
    auto made = open_entry_of(h, O_RDONLY);
    if (!made.ok()) return unsettled;
    UniqueFd opened = made.take();
    int fd = opened.get();
    struct stat st {};
    if (!stat_fd(fd, st).ok() || !S_ISREG(st.st_mode)) return unsettled;  // a FIFO or device: closed unread
    unsigned bits = described_bits(fd, h, st);
    if (bits & (kDirectory | kSystem)) return refuse(refusal_for(bits));
    if (request.held != nullptr && request.held->conflicts(st.st_dev, st.st_ino, Access::kRead, request.share))
        return verdict(EBUSY);
    if (request.share == Share::kDenyWriters && held_for_writing(fd)) return verdict(EBUSY);
    if (request.share == Share::kDenyWriters) watch_source(fd, st);
    keep_bits(fd, bits, st.st_ctim);
    remember_home(fd, *h.parent, st);
    OpenResult result;
    result.fd = opened.release();
    result.dev = st.st_dev;
    result.ino = st.st_ino;
    return result;
}

}  // namespace

namespace {

// A file made without a name is known by the DOS path it was opened by;
// a replacement is a file of its own, which the handles tell by its own
// identity.
void identify_replacement(OpenResult& result, const DosPath& path) {
    FdState* state = fd_state(result.fd, false);
    if (unnamed_of(result.fd) == nullptr) return;
    path.write_text(state->unnamed->dos_path);
    if (!state->unnamed->replaces) return;
    result.dev = state->unnamed->dir->dev();
    result.ino = kNoIdentity;
}

OrErrno<OpenResult> open_entry_once(const DosPath& path, const OpenRequest& request);

}  // namespace

OrErrno<OpenResult> open_entry(std::string_view dos_path, const OpenRequest& request) {
    if (request.if_exists == IfExists::kReplace && request.access == Access::kRead) return verdict(EINVAL);
    DosPath path = normalise(dos_path);
    OrErrno<OpenResult> opened = open_entry_once(path, request);
    if (opened.ok()) identify_replacement(*opened, path);
    return opened;
}

namespace {

OrErrno<OpenResult> open_entry_once(const DosPath& path, const OpenRequest& request) {
    if (request.access == Access::kRead && request.if_exists == IfExists::kOpen) {
        HostPath h = resolve_served_name(path);
        if (h.presence == Presence::kFound && !h.is_root) {
            OrErrno<OpenResult> opened = open_found_for_reading(h, request);
            if (!opened.ok() || opened->fd >= 0) return opened;
        }
    }
    // A file that another program makes between the lookup and the
    // creation is then treated as the existing file it is.
    for (int attempt = 0;; ++attempt) {
        HostPath h = resolve(path, HostText::kNone);
        if (h.presence == Presence::kLastMissing) {
            if (request.if_missing == IfMissing::kFail) return verdict(ENOENT);
            bool exists = false;
            struct stat st {};
            OrErrno<int> made = create_new(h, access_flags(request.access), unnamed_wanted(request), exists, st);
            if (exists && attempt < 2) continue;
            if (!made.ok()) return made.why();
            OpenResult result;
            result.fd = *made;
            result.opened = Opened::kCreated;
            result.dev = st.st_dev;
            result.ino = st.st_ino;
            return result;
        }
        if (h.presence != Presence::kFound) return found_status(h).why();
        if (request.if_exists == IfExists::kFail) return verdict(kFileExistsErrno);
        OrErrno<int> opened = open_existing(h, request);
        if (!opened.ok()) return opened.why();
        OpenResult result;
        result.fd = *opened;
        if (request.if_exists == IfExists::kReplace) result.opened = Opened::kReplaced;
        result.dev = h.st.st_dev;
        result.ino = h.st.st_ino;
        return result;
    }
}

}  // namespace

OrErrno<int> open_file(std::string_view dos_path, Access access) {
    OpenRequest request;
    request.access = access;
    OrErrno<OpenResult> opened = open_entry(dos_path, request);
    if (!opened.ok()) return opened.why();
    return opened->fd;
}

OrErrno<Created> create_file(std::string_view dos_path) {
    OpenRequest request;
    request.access = Access::kWrite;
    request.if_exists = IfExists::kReplace;
    request.if_missing = IfMissing::kCreate;
    OrErrno<OpenResult> opened = open_entry(dos_path, request);
    if (!opened.ok()) return opened.why();
    return Created{opened->fd, opened->opened == Opened::kCreated};
}

OrErrno<int> create_copy(std::string_view dos_path) {
    OpenRequest request;
    request.access = Access::kWrite;
    request.if_exists = IfExists::kReplace;
    request.if_missing = IfMissing::kCreate;
    request.unnamed = true;
    OrErrno<OpenResult> opened = open_entry(dos_path, request);
    if (!opened.ok()) return opened.why();
    return opened->fd;
}


bool held_for_writing(int fd) {
    if (!ignore_lease_signal() && ::fcntl(fd, F_SETSIG, SIGURG) != 0) return false;
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
        return false;
    }
    return errno == EAGAIN;
}

OrErrno<std::size_t> read_file(int fd, void* buffer, std::size_t size) {
    status_used(fd);
    if (size != 0 && at_unchanged_end(fd)) {
        ++records().end_reads_spared;
        return std::size_t{0};
    }
    ssize_t n;
    do n = ::read(fd, buffer, size);
    while (n < 0 && errno == EINTR);
    if (n < 0) return failure("read", errno);
    std::size_t got = static_cast<std::size_t>(n);
    note_consumed(fd, got);
    if (n == 0 && size != 0 && source_changed(fd)) return verdict(EBUSY);
    return got;
}

Status write_file(int fd, const void* buffer, std::size_t size, std::size_t& put) {
    status_used(fd);
    put = 0;
    const char* data = static_cast<const char*>(buffer);
    while (put < size) {
        ssize_t n = ::write(fd, data + put, size - put);
        if (n > 0) {
            put += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        int err = n == 0 ? ENOSPC : errno;
        // The room may be held by files this process removed, still
        // waiting to be freed: once they are, the write is made again.
        if ((err == ENOSPC || err == EDQUOT) && free_what_waits()) continue;
        if (put != 0) changed_through(fd);
        if (err == ENOSPC || err == EDQUOT || err == EFBIG) {
            note_unreported_failure(err);
            return {};
        }
        return failure("write", err);
    }
    if (put != 0) changed_through(fd);
    return {};
}

Status set_file_size(int fd, std::uint64_t size) {
    status_used(fd);
    if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return verdict(EINVAL);
    int rc;
    do rc = ::ftruncate(fd, static_cast<off_t>(size));
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return failure("ftruncate", errno);
    changed_through(fd);
    return {};
}

Status set_size_at_position(int fd) {
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0) return failure("lseek", errno);
    return set_file_size(fd, static_cast<std::uint64_t>(at));
}

OrErrno<FileStatus> file_status(int fd) {
    FileStatus out;
    EntryStat st;
    struct timespec ctime {};
    if (!kept_status(fd, st, ctime)) {
        if (Status looked = stat_entry(fd, "", st, &ctime); !looked) return looked.why();
    }
    out.written = pack_stamp(st.mtime.tv_sec);
    out.accessed = st.atime.tv_sec == st.mtime.tv_sec ? out.written : pack_stamp(st.atime.tv_sec);
    out.created = st.btime.tv_sec == st.mtime.tv_sec ? out.written : pack_stamp(st.btime.tv_sec);
    bool file = S_ISREG(st.mode);
    out.size = file ? st.size : 0;
    if (file && st.size != 0) {
        std::uint64_t unit = allocation_unit(st.dev, fd);
        out.allocated = (st.size + unit - 1) / unit * unit;
    }
    if (!kept_bits(fd, ctime, out.attributes)) out.attributes = entry_attributes(fd, "", "", st);
    return out;
}

Status set_file_times(int fd, const DosStamp* accessed, const DosStamp* written) {
    status_used(fd);
    struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    const DosStamp* stamps[2] = {accessed, written};
    for (int i = 0; i < 2; ++i) {
        if (stamps[i] == nullptr) continue;
        // Both stamps are most often the same moment, converted once.
        if (i == 1 && stamps[0] != nullptr && *stamps[0] == *stamps[1]) {
            times[1] = times[0];
            continue;
        }
        OrErrno<std::time_t> t = unpack_stamp(*stamps[i]);
        if (!t.ok()) return verdict(EINVAL);
        times[i] = {*t, 0};
    }
    if (::futimens(fd, times) != 0) return failure("futimens", errno);
    changed_through(fd);
    return {};
}

namespace {

// Whether the file without a name u is due to get the name that path,
// found as h, names: the same DOS path, or the same name in the same
// directory (where the way there has changed meanwhile, one of the two
// still holds).
bool due_at(const Unnamed& u, const DosPath& path, const HostPath& h) {
    if (same_name(path.text(), u.dos_path)) return true;
    bool found = h.presence == Presence::kFound || h.presence == Presence::kLastMissing;
    if (!found || h.is_root || h.parent == nullptr) return false;
    return h.parent->dev() == u.dir->dev() && h.parent->ino() == u.dir->ino() && same_name(h.name, u.name);
}

// Marks the files without a name that held's handles write and that are
// due to get the name h names, to be closed without it: true when there
// was one.
bool drop_unnamed(const HandleTable& held, const DosPath& path, const HostPath& h) {
    bool dropped = false;
    held.each([&](const OpenHandle& open) {
        FdState* state = fd_state(open.fd, false);
        if (unnamed_of(open.fd) == nullptr || !due_at(*state->unnamed, path, h)) return;
        state->unnamed->drop = true;
        dropped = true;
    });
    return dropped;
}

}  // namespace

Status remove_file(std::string_view dos_path, const HandleTable* held) {
    DosPath path = normalise(dos_path);
    HostPath h = resolve_name(path, HostText::kNone);
    if (held != nullptr && drop_unnamed(*held, path, h)) return {};
    if (h.presence != Presence::kFound) return found_status(h);
    if (h.is_root) return refuse(Cause::kDriveRoot);
    struct timespec seen = parent_seen(h);
    unsigned bits = 0;
    if (!describe_found(h, bits)) return verdict(ENOENT);
    if (bits & (kDirectory | kSystem | kReadOnly)) return refuse(refusal_for(bits & ~kHidden));
    // The entry is described (by the search that found it, or just now):
    // unlinkat names only it, and what it removes is never followed
    // anywhere. Its blocks are freed off this thread where they can be.
    UniqueFd holding = hold_for_freeing(h.parent->fd(), h.name.c_str(), h.st);
    Status removed = unlink_at(h.parent->fd(), h.name.c_str(), 0);
    name_removed(h, seen, removed);
    if (removed.ok()) free_later(std::move(holding));
    return removed;
}

Status rename_entry(std::string_view from, std::string_view to) {
    DosPath from_path = normalise(from);
    DosPath to_path = normalise(to);
    if (from_path.drive != to_path.drive) return verdict(EXDEV);
    HostPath f = resolve(from_path, HostText::kNone);
    if (f.presence != Presence::kFound) return found_status(f);
    if (f.is_root) return verdict(EACCES);
    if (attributes_of(f) & kSystem) return verdict(EACCES);
    bool directory = S_ISDIR(f.st.st_mode);
    if (directory && in_use_by_a_drive(f.st)) return verdict(EACCES);

    HostPath t = resolve(to_path, HostText::kNone);
    std::string new_name;
    if (t.presence == Presence::kLastMissing) {
        new_name = t.name;
    } else if (t.presence == Presence::kFound) {
        // Only another spelling of the entry's own name may be given.
        bool own = !t.is_root && t.parent->dev() == f.parent->dev() && t.parent->ino() == f.parent->ino() &&
                   t.name == f.name && to_path.parts.back() != f.name;
        if (!own) return verdict(EACCES);
        new_name = to_path.parts.back();
    } else {
        return found_status(t);
    }
    Status there = still_there(*f.parent, f.name, f.st);
    if (!there.ok()) return there;
    Status renamed = rename_at(f.parent->fd(), f.name.c_str(), t.parent->fd(), new_name.c_str());
    // The ways kept lead to a renamed directory by its old name.
    if (directory) forget_open_directory(f.st.st_dev, f.st.st_ino);
    names_changed(*f.parent);
    names_changed(*t.parent);
    return renamed;
}

Status make_dir(std::string_view dos_path) {
    HostPath h = resolve(dos_path, HostText::kNone);
    switch (h.presence) {
        case Presence::kLastMissing:
            break;
        case Presence::kFound:
            return refuse(S_ISDIR(h.st.st_mode)   ? Cause::kIsDirectory
                          : S_ISREG(h.st.st_mode) ? Cause::kIsFile
                                                  : Cause::kHiddenOrSystem);
        case Presence::kClash:
            return refuse(Cause::kHiddenOrSystem);
        case Presence::kUnreached:
            return h.unreached;
    }
    Status made = mkdir_at(h.parent->fd(), h.name.c_str());
    if (made.ok()) note_added(*h.parent, h.name);
    else names_changed(*h.parent);
    return made;
}

Status remove_dir(std::string_view dos_path) {
    DosPath path = normalise(dos_path);
    HostPath h = resolve_name(path, HostText::kNone);
    switch (h.presence) {
        case Presence::kFound:
            break;
        case Presence::kClash:
            return refuse(Cause::kHiddenOrSystem);
        case Presence::kLastMissing:
            return verdict(ENOTDIR);
        case Presence::kUnreached:
            return h.unreached;
    }
    if (h.is_root) return refuse(Cause::kDriveRoot);
    struct timespec seen = parent_seen(h);
    unsigned bits = 0;
    if (!describe_found(h, bits)) return verdict(ENOTDIR);
    if (bits & kSystem) return refuse(Cause::kHiddenOrSystem);
    if (!(bits & kDirectory)) return verdict(ENOTDIR);
    if (bits & kReadOnly) return refuse(Cause::kReadOnly);
    if (in_use_by_a_drive(h.st)) return refuse(Cause::kCurrentDirectory);
    // Whatever the directory holds, system entries included, keeps it; a
    // link swapped in meanwhile is no directory to remove.
    Status removed = unlink_at(h.parent->fd(), h.name.c_str(), AT_REMOVEDIR);
    if (removed.ok()) forget_open_directory(h.st.st_dev, h.st.st_ino);
    name_removed(h, seen, removed);
    forget_names(h.st.st_dev, h.st.st_ino);
    return removed;
}

Status set_file_stamp(int fd, DosStamp stamp) {
    OrErrno<std::time_t> t = unpack_stamp(stamp);
    if (!t.ok()) return verdict(EINVAL);
    Status set = set_times(fd, *t);
    if (set.ok()) changed_through(fd);
    return set;
}

Status flush_file(int fd) { return sync_fd(fd); }

Status close_file(int fd, bool written) {
    if (fd < 0) return verdict(EBADF);
    std::unique_ptr<Unnamed> unnamed = forget_fd(fd);
    bool named = unnamed != nullptr && unnamed->named;
    bool dropped = unnamed != nullptr && unnamed->drop;
    bool naming = unnamed != nullptr && !named && !dropped;
    Status rc = (written && !dropped && verify_flag()) ? sync_fd(fd) : Status();
    if (rc.ok() && naming) rc = give_name(fd, *unnamed);
    bool made_known = rc.ok() && naming && stat_fd(fd, unnamed->made).ok();
    forget_home(fd);
    Status closed = close_fd(fd, written);
    if (rc.ok()) rc = closed;
    if (!rc.ok() && named) remove_failed(*unnamed);
    // What the caller usually asks next of a copy is its attributes set.
    if (rc.ok() && naming && made_known) note_new_file(unnamed->dos_path, unnamed->made);
    recycle_unnamed(std::move(unnamed));
    return rc;
}

bool has_no_name(int fd) { return unnamed_of(fd) != nullptr; }

std::uint64_t reads_spared_at_end() { return records().end_reads_spared; }

Status discard_file(std::string_view dos_path, int fd) {
    if (fd < 0) return verdict(EBADF);
    if (unnamed_of(fd) != nullptr) {
        // It never had a name: closing it is all.
        forget_fd(fd);
        forget_home(fd);
        return close_fd(fd, false);
    }
    forget_fd(fd);
    struct stat st {};
    bool known = ::fstat(fd, &st) == 0;
    forget_home(fd);
    Status closed = close_fd(fd, false);
    if (!known) return !closed.ok() ? closed : Status(verdict(EBADF));
    HostPath h = resolve(dos_path, HostText::kNone);
    if (h.presence != Presence::kFound) return found_status(h);
    if (h.is_root || !S_ISREG(h.st.st_mode) || !same_entry(h.st, st)) return verdict(EACCES);
    Status removed = unlink_at(h.parent->fd(), h.name.c_str(), 0);
    names_changed(*h.parent);
    return removed;
}

}  // namespace host
