#include "platform/host/entries/fileops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "platform/host/core/causes.h"
#include "platform/host/core/changes.h"
#include "platform/host/core/errors.h"
#include "platform/host/entries/fileparts.h"
#include "platform/host/entries/freeing.h"
#include "platform/host/entries/handles.h"
#include "platform/host/entries/newfile.h"
#include "platform/host/lookup/described.h"
#include "platform/host/lookup/drives.h"
#include "platform/host/process/system.h"
#include "platform/host/volume/volume.h"

namespace host {

// ---- Opening, creating and replacing files as the systems' open calls do ---

namespace {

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

// Whether a file made or replaced for request is new content, written
// under no name until its close (newfile.h).
bool unnamed_wanted(const OpenRequest& request) {
    return request.unnamed && request.access != Access::kRead && request.if_exists != IfExists::kOpen;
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

// Opens the existing plain file h as request says, under its name;
// replaced, it is truncated only once it is known to be the file that was
// resolved. st gets its stat.
OrErrno<int> open_in_place(const HostPath& h, const OpenRequest& request, struct stat& st) {
    bool replace = request.if_exists == IfExists::kReplace;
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
    if (usable.ok() && replace) {
        int rc;
        do rc = ::ftruncate(fd, 0);
        while (rc != 0 && errno == EINTR);
        usable = status_of("ftruncate", rc);
    }
    if (!usable.ok()) return usable.why();
    if (deny && !writing) watch_source(fd, st);
    remember_home(fd, *h.parent, h.st);
    if (replace) changed_through(fd);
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
        bool missing = h.presence == Presence::kLastMissing;
        if (missing && request.if_missing == IfMissing::kFail) return verdict(ENOENT);
        if (!missing && h.presence != Presence::kFound) return found_status(h).why();
        if (!missing && request.if_exists == IfExists::kFail) return verdict(kFileExistsErrno);
        if (!missing) {
            if (Status may = may_open(h, request); !may) return may.why();
        }
        OpenResult result;
        result.opened = missing ? Opened::kCreated
                        : request.if_exists == IfExists::kReplace ? Opened::kReplaced
                                                                  : Opened::kExisted;
        bool unnamed = unnamed_wanted(request);
        if (unnamed) {
            auto made = open_new_file(h, path, access_flags(request.access), !missing);
            if (!made.ok()) return made.why();
            if (*made) {
                // Known by the DOS path it was opened by; a replacement is a
                // file of its own, which the handles tell by its identity.
                result.fd = made->release();
                result.dev = h.parent->dev();
                result.ino = kNoIdentity;
                return result;
            }
        }
        bool exists = false;
        struct stat st {};
        OrErrno<int> opened = missing ? create_named(h, access_flags(request.access), exists, st)
                                      : open_in_place(h, request, st);
        if (exists && attempt < 2) continue;
        if (!opened.ok()) return opened.why();
        if (unnamed) written_in_place(*opened, h, st);
        result.fd = *opened;
        result.dev = st.st_dev;
        result.ino = st.st_ino;
        return result;
    }
}

// Opens dos_path for writing, made or replaced, as open_entry does.
OrErrno<OpenResult> open_for_writing(std::string_view dos_path, bool unnamed) {
    return open_entry(dos_path, OpenRequest{Access::kWrite, IfExists::kReplace, IfMissing::kCreate, Share::kAny,
                                            nullptr, unnamed});
}

}  // namespace

OrErrno<OpenResult> open_entry(std::string_view dos_path, const OpenRequest& request) {
    if (request.if_exists == IfExists::kReplace && request.access == Access::kRead) return verdict(EINVAL);
    return open_entry_once(normalise(dos_path), request);
}

OrErrno<int> open_file(std::string_view dos_path, Access access) {
    OpenRequest request;
    request.access = access;
    OrErrno<OpenResult> opened = open_entry(dos_path, request);
    if (!opened.ok()) return opened.why();
    return opened->fd;
}

OrErrno<Created> create_file(std::string_view dos_path) {
    OrErrno<OpenResult> opened = open_for_writing(dos_path, false);
    if (!opened.ok()) return opened.why();
    return Created{opened->fd, opened->opened == Opened::kCreated};
}

OrErrno<int> create_copy(std::string_view dos_path) {
    OrErrno<OpenResult> opened = open_for_writing(dos_path, true);
    if (!opened.ok()) return opened.why();
    return opened->fd;
}

// ---- What is done through an open file ------------------------------------

namespace {

// What is kept of one descriptor the layer opened, reset at its close.
struct OpenFile {
    // Where a change through it shows: in the listing of one directory,
    // or (a file with more than one name) in more listings than that.
    enum : unsigned char { kNotOurs, kOneDirectory, kManyNames } home = kNotOurs;
    dev_t dir_dev = 0;  // for kOneDirectory
    ino_t dir_ino = 0;
    // The attributes read at the open, which hold while the change time
    // is the one seen then.
    bool bits_known = false;
    unsigned bits = 0;
    struct timespec bits_ctime {};
};

// The descriptors' records, by descriptor: one that the layer didn't open
// has none, or one reset to nothing. The program's thread alone.
struct OpenFiles {
    std::vector<OpenFile> by_fd;

    // The record of fd, made when make is set; nullptr otherwise where none is.
    OpenFile* of(int fd, bool make) {
        if (fd < 0) return nullptr;
        if (static_cast<std::size_t>(fd) >= by_fd.size()) {
            if (!make) return nullptr;
            by_fd.resize(static_cast<std::size_t>(fd) + 1);
        }
        return &by_fd[static_cast<std::size_t>(fd)];
    }
};

OpenFiles& open_files() {
    static OpenFiles files;
    return files;
}

// The attributes kept for fd, when the file's change time is still ctime.
bool kept_bits(int fd, const struct timespec& ctime, unsigned& bits) {
    const OpenFile* f = open_files().of(fd, false);
    if (f == nullptr || !f->bits_known || f->bits_ctime.tv_sec != ctime.tv_sec ||
        f->bits_ctime.tv_nsec != ctime.tv_nsec)
        return false;
    bits = f->bits;
    return true;
}

// Forgets what was kept of fd, as it is being closed.
void forget_fd(int fd) {
    if (OpenFile* f = open_files().of(fd, false)) *f = OpenFile{};
    unwatch(fd);
}

// A write fault, whatever the host's reason err for failing call: the
// host's errno is its cause all the same.
Failure write_fault(const char* call, int err) { return verdict_on(failure(call, err), kWriteFaultErrno); }

}  // namespace

void remember_home(int fd, const OpenDir& dir, const struct stat& st) {
    OpenFile* f = nullptr;
    try {
        f = open_files().of(fd, true);
    } catch (const std::bad_alloc&) {
    }
    if (f == nullptr) return;  // left out: its changes are then told as of unknown reach
    f->home = st.st_nlink > 1 ? OpenFile::kManyNames : OpenFile::kOneDirectory;
    f->dir_dev = dir.dev();
    f->dir_ino = dir.ino();
}

void changed_through(int fd) {
    const OpenFile* f = open_files().of(fd, false);
    if (f == nullptr || f->home == OpenFile::kNotOurs) return;
    if (f->home == OpenFile::kOneDirectory)
        entries_changed(f->dir_dev, f->dir_ino);
    else
        invalidate_listings();
}

void keep_bits(int fd, unsigned bits, const struct timespec& ctime) {
    OpenFile* f = open_files().of(fd, true);
    f->bits_known = true;
    f->bits = bits;
    f->bits_ctime = ctime;
}

Status sync_fd(int fd) {
    if (::fsync(fd) == 0) return {};
    if (errno == EBADF) return verdict(EBADF);
    return write_fault("fsync", errno);
}

Status close_fd(int fd, bool written) {
    if (::close(fd) == 0 || errno == EINTR) return {};
    if (errno == EBADF) return verdict(EBADF);
    if (!written) return failure("close", errno);
    return write_fault("close", errno);
}

OrErrno<std::size_t> read_file(int fd, void* buffer, std::size_t size) {
    status_used(fd);
    if (size != 0 && at_unchanged_end(fd)) return std::size_t{0};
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

Status set_file_stamp(int fd, DosStamp stamp) { return set_file_times(fd, &stamp, &stamp); }

Status flush_file(int fd) { return sync_fd(fd); }

Status close_file(int fd, bool written) {
    if (fd < 0) return verdict(EBADF);
    forget_fd(fd);
    if (Status rc; close_new_file(fd, written, rc)) return rc;
    Status rc = (written && verify_flag()) ? sync_fd(fd) : Status();
    Status closed = close_fd(fd, written);
    return rc.ok() ? closed : rc;
}

Status discard_file(std::string_view dos_path, int fd) {
    if (fd < 0) return verdict(EBADF);
    forget_fd(fd);
    if (Status rc; discard_new_file(fd, rc)) return rc;
    struct stat st {};
    bool known = ::fstat(fd, &st) == 0;
    Status closed = close_fd(fd, false);
    if (!known) return !closed.ok() ? closed : Status(verdict(EBADF));
    HostPath h = resolve(dos_path, HostText::kNone);
    if (h.presence != Presence::kFound) return found_status(h);
    if (h.is_root || !S_ISREG(h.st.st_mode) || !same_entry(h.st, st)) return verdict(EACCES);
    Status removed = status_of("unlinkat", ::unlinkat(h.parent->fd(), h.name.c_str(), 0));
    names_changed(*h.parent);
    return removed;
}

// ---- Sharing with other programs, as far as the host can tell it ----------
//
// A file another process writes is told by a read lease it keeps from us,
// and a source opened denying writers is watched for the changes the host
// can't stop.

namespace {

// What is known of a source opened denying writers, from its open to its
// close.
struct Watch {
    bool watched = false;
    off_t size = 0;  // at the open
    struct timespec ctime {};
    // What its reads have taken so far. A source is open for reading
    // only, and the host layer never seeks: its position moves only by
    // reading, so once this reaches the size seen at the open, the
    // position is at least there.
    std::uint64_t consumed = 0;
    // The status taken by the read that found its end, for a status query
    // that comes next on that descriptor.
    bool status_fresh = false;
    EntryStat status;
};

// The sources watched, by descriptor, and the reads spared at their end.
// The program's thread alone.
struct Watches {
    std::vector<Watch> by_fd;
    std::uint64_t end_reads_spared = 0;

    Watch* of(int fd) {
        return fd >= 0 && static_cast<std::size_t>(fd) < by_fd.size() ? &by_fd[static_cast<std::size_t>(fd)]
                                                                      : nullptr;
    }
};

Watches& watches() {
    static Watches w;
    return w;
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

// A read lease can't be had on a descriptor open for writing, so the file
// is looked at through a descriptor of its own, read only; where the file
// can't be opened for reading nothing can be told.
bool writers_on(const HostPath& h) {
    auto probe = open_entry_of(h, O_RDONLY);
    if (!probe.ok()) return false;
    int fd = probe->get();
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && same_entry(st, h.st) && held_for_writing(fd);
}

void watch_source(int fd, const struct stat& st) {
    Watches& w = watches();
    if (static_cast<std::size_t>(fd) >= w.by_fd.size()) w.by_fd.resize(static_cast<std::size_t>(fd) + 1);
    Watch& s = w.by_fd[static_cast<std::size_t>(fd)];
    s = Watch{};
    s.watched = true;
    s.size = st.st_size;
    s.ctime = st.st_ctim;
}

void note_consumed(int fd, std::size_t n) {
    Watch* s = watches().of(fd);
    if (s != nullptr && s->watched) s->consumed += n;
}

bool source_changed(int fd) {
    Watch* s = watches().of(fd);
    if (s == nullptr || !s->watched) return false;
    struct timespec ctime {};
    if (!stat_entry(fd, "", s->status, &ctime)) return false;
    bool changed = s->status.size != static_cast<std::uint64_t>(s->size) || ctime.tv_sec != s->ctime.tv_sec ||
                   ctime.tv_nsec != s->ctime.tv_nsec;
    s->status_fresh = !changed;
    return changed;
}

bool at_unchanged_end(int fd) {
    Watch* s = watches().of(fd);
    // A file that says it is empty may be one whose reads make up their
    // content (procfs): it is read until a read finds nothing.
    if (s == nullptr || !s->watched || s->size <= 0 || s->consumed < static_cast<std::uint64_t>(s->size))
        return false;
    if (source_changed(fd)) return false;
    ++watches().end_reads_spared;
    return true;
}

void status_used(int fd) {
    if (Watch* s = watches().of(fd)) s->status_fresh = false;
}

bool kept_status(int fd, EntryStat& out, struct timespec& ctime) {
    Watch* s = watches().of(fd);
    if (s == nullptr || !s->status_fresh) return false;
    s->status_fresh = false;
    out = s->status;
    ctime = s->ctime;
    return true;
}

void unwatch(int fd) {
    if (Watch* s = watches().of(fd)) *s = Watch{};
}

std::uint64_t reads_spared_at_end() { return watches().end_reads_spared; }

// ---- Files and directories removed, as the systems allow it -------------

namespace {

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

// The modification time of the directory that holds what h names, as the
// lookup that resolved h saw it: what names_removed goes by.
struct timespec parent_seen(const HostPath& h) {
    const struct stat* st = h.parent->current_stat();
    return st != nullptr ? st->st_mtim : timespec{};
}

// Removes what h names with unlinkat's flags.
Status unlink_found(const HostPath& h, int flags) {
    return status_of("unlinkat", ::unlinkat(h.parent->fd(), h.name.c_str(), flags));
}

// After the removal of what h names, whether or not it succeeded.
void name_removed(const HostPath& h, const struct timespec& seen, const Status& removed) {
    if (removed.ok())
        names_removed(*h.parent, h.name, seen);
    else
        names_changed(*h.parent);
}

}  // namespace

Status remove_file(std::string_view dos_path, const HandleTable* held) {
    DosPath path = normalise(dos_path);
    HostPath h = resolve_name(path, HostText::kNone);
    if (held != nullptr && drop_new_files(*held, path, h)) return {};
    if (h.presence != Presence::kFound) return found_status(h);
    if (h.is_root) return refusal(Cause::kDriveRoot);
    struct timespec seen = parent_seen(h);
    unsigned bits = 0;
    if (!describe_found(h, bits)) return verdict(ENOENT);
    if (bits & (kDirectory | kSystem | kReadOnly)) return refusal(refusal_for(bits & ~kHidden));
    // The entry is described (by the search that found it, or just now):
    // unlinkat names only it, and what it removes is never followed
    // anywhere. Its blocks are freed off this thread where they can be.
    UniqueFd holding = hold_for_freeing(h.parent->fd(), h.name.c_str(), h.st);
    Status removed = unlink_found(h, 0);
    name_removed(h, seen, removed);
    if (removed.ok()) free_later(std::move(holding));
    return removed;
}

Status remove_dir(std::string_view dos_path) {
    DosPath path = normalise(dos_path);
    HostPath h = resolve_name(path, HostText::kNone);
    switch (h.presence) {
        case Presence::kFound:
            break;
        case Presence::kClash:
            return refusal(Cause::kHiddenOrSystem);
        case Presence::kLastMissing:
            return verdict(ENOTDIR);
        case Presence::kUnreached:
            return h.unreached;
    }
    if (h.is_root) return refusal(Cause::kDriveRoot);
    struct timespec seen = parent_seen(h);
    unsigned bits = 0;
    if (!describe_found(h, bits)) return verdict(ENOTDIR);
    if (bits & kSystem) return refusal(Cause::kHiddenOrSystem);
    if (!(bits & kDirectory)) return verdict(ENOTDIR);
    if (bits & kReadOnly) return refusal(Cause::kReadOnly);
    if (in_use_by_a_drive(h.st)) return refusal(Cause::kCurrentDirectory);
    // Whatever the directory holds, system entries included, keeps it; a
    // link swapped in meanwhile is no directory to remove.
    Status removed = unlink_found(h, AT_REMOVEDIR);
    if (removed.ok()) forget_open_directory(h.st.st_dev, h.st.st_ino);
    name_removed(h, seen, removed);
    forget_names(h.st.st_dev, h.st.st_ino);
    return removed;
}

// ---- Names given: an entry renamed within its drive, a directory made ---

namespace {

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

}  // namespace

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
            return refusal(S_ISDIR(h.st.st_mode)   ? Cause::kIsDirectory
                           : S_ISREG(h.st.st_mode) ? Cause::kIsFile
                                                   : Cause::kHiddenOrSystem);
        case Presence::kClash:
            return refusal(Cause::kHiddenOrSystem);
        case Presence::kUnreached:
            return h.unreached;
    }
    Status made = status_of("mkdirat", ::mkdirat(h.parent->fd(), h.name.c_str(), 0777));
    if (made.ok()) note_added(*h.parent, h.name);
    else names_changed(*h.parent);
    return made;
}

}  // namespace host
