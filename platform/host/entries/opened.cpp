// What is done through an open file: reads, writes, its size, stamps and
// status, its flush and its close; and the watch on a source opened
// denying writers, which another program may write all the same.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "platform/host/core/causes.h"
#include "platform/host/core/changes.h"
#include "platform/host/core/errors.h"
#include "platform/host/core/hostio.h"
#include "platform/host/core/stamps.h"
#include "platform/host/entries/fileparts.h"
#include "platform/host/entries/freeing.h"
#include "platform/host/entries/newfile.h"
#include "platform/host/process/system.h"
#include "platform/host/volume/volume.h"

namespace host {

namespace {

// The data of a file read or written in a row, moved between the kernel
// and the program's buffer through a buffer of the layer's, in calls that
// end at page boundaries. The program's calls are of any size (the copy's
// are 65,535 bytes): passed on as they come, every call after the first
// would start at another offset into a page, and the kernel's copy
// between the page cache and a buffer at a different offset into a cache
// line is a third slower than one where the two line up. Here the data
// sits in the buffer at the offset into a page it has in the file, so
// that every kernel copy lines up, and the program's bytes are moved by
// memcpy, which costs little while the buffer stays in the cache: 128 KiB
// measured best (1 MiB, out of the cache, costs more than it saves).
constexpr std::size_t kPage = 4096;
constexpr std::size_t kStageSize = 128 * 1024;

struct Stage {
    // Reading: data[begin, end) is read and not yet given, and ended says
    // the read that filled it found the end of the file. Writing:
    // data[begin, end) is taken from the program and not yet written.
    bool writing = false;
    bool ended = false;
    std::size_t begin = 0;
    std::size_t end = 0;
    alignas(kPage) char data[kStageSize];

    // Starts again empty at the kernel's offset at, where the data's
    // offset into a page is the file's.
    void restart(std::uint64_t at) {
        begin = end = static_cast<std::size_t>(at % kPage);
        ended = false;
    }
};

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
    // A source opened denying writers is watched: its size and change
    // time at the open, and what its reads have taken so far. A source is
    // open for reading only, and the host layer never seeks: its position
    // moves only by reading, so once consumed reaches size, the position
    // is at least there.
    bool watched = false;
    off_t size = 0;
    struct timespec ctime {};
    std::uint64_t consumed = 0;
    // The status taken by the read that found its end, for a status query
    // that comes next, with nothing done through the descriptor between.
    bool status_fresh = false;
    EntryStat status;
    // A read found the end with the source unchanged: status is what that
    // check saw.
    bool end_checked = false;
    // The descriptor's offset in the file, moved by its reads and writes
    // alone (the layer opens every file at its start, and seeks only back
    // over what it read ahead: settle),
    // and the buffer its data goes through once it has moved any (the
    // first read or write, often the whole file, goes as it comes).
    std::uint64_t kernel_at = 0;
    std::unique_ptr<Stage> stage;
};

// The watched source named last (name_watched_source), by the DOS path
// it was opened by: while open, its descriptor; once closed after its end
// was checked, what the check saw, until it is taken. One at a time,
// whose path string is reused.
struct CheckedSource {
    int fd = -1;
    bool closed_checked = false;
    std::string dos_path;
    AttributeStore::Copied copied;
};

// The descriptors' records, by descriptor: one that the layer didn't open
// has none, or one reset to nothing; and the reads spared at the end of a
// watched source. The program's thread alone.
struct OpenFiles {
    ByFd<OpenFile> by_fd;
    std::uint64_t end_reads_spared = 0;
    CheckedSource checked;
};

OpenFiles& open_files() {
    static OpenFiles files;
    return files;
}

// Forgets what was kept of fd, as it is being closed; whole, a closed
// watched source named last keeps what the check of its end saw.
void forget_fd(int fd, bool whole = false) {
    OpenFiles& files = open_files();
    OpenFile* f = files.by_fd.find(fd);
    if (files.checked.fd == fd) {
        CheckedSource& c = files.checked;
        c.fd = -1;
        c.closed_checked = whole && f != nullptr && f->watched && f->end_checked;
        if (c.closed_checked) c.copied = {f->status, volume_has(f->status.dev, Trait::kTrustedInodes, fd)};
    }
    if (f != nullptr) *f = OpenFile{};
}

// Whatever is done through fd next makes the status kept for it old.
void status_used(int fd) {
    if (OpenFile* f = open_files().by_fd.find(fd)) f->status_fresh = false;
}

// Whether the watched source f, open as fd, has changed since its open.
bool source_changed(int fd, OpenFile& f) {
    f.end_checked = false;
    if (!stat_entry(fd, "", f.status)) return false;
    bool changed = f.status.size != static_cast<std::uint64_t>(f.size) || !same_time(f.status.ctime, f.ctime);
    f.status_fresh = !changed;
    return changed;
}

// Whether the watched source f, open as fd, has been read up to its size
// at the open, not nothing, and is unchanged since: a read would find its
// end then, and need not be made. A file that says it is empty may be one
// whose reads make up their content (procfs): it is read until a read
// finds nothing.
bool at_unchanged_end(int fd, OpenFile& f) {
    if (f.size <= 0 || f.consumed < static_cast<std::uint64_t>(f.size) || source_changed(fd, f)) return false;
    ++open_files().end_reads_spared;
    f.end_checked = true;
    return true;
}

// A write fault, whatever the host's reason err for failing call: the
// host's errno is its cause all the same.
Failure write_fault(const char* call, int err) { return verdict_on(failure(call, err), kWriteFaultErrno); }

int settle(int fd, bool reads_too = false);

}  // namespace

void remember_home(int fd, const OpenDir& dir, const struct stat& st) {
    OpenFile* f = nullptr;
    try {
        f = &open_files().by_fd.at(fd);
    } catch (const std::bad_alloc&) {
    }
    if (f == nullptr) return;  // left out: its changes are then told as of unknown reach
    f->home = several_names(fd, st) ? OpenFile::kManyNames : OpenFile::kOneDirectory;
    f->dir_dev = dir.dev();
    f->dir_ino = dir.ino();
}

void changed_through(int fd) {
    const OpenFile* f = open_files().by_fd.find(fd);
    if (f == nullptr || f->home == OpenFile::kNotOurs) return;
    if (f->home == OpenFile::kOneDirectory)
        entries_changed(f->dir_dev, f->dir_ino);
    else
        invalidate_listings();
}

void keep_bits(int fd, unsigned bits, const struct timespec& ctime) {
    OpenFile& f = open_files().by_fd.at(fd);
    f.bits_known = true;
    f.bits = bits;
    f.bits_ctime = ctime;
}

void watch_source(int fd, const struct stat& st) {
    OpenFile& f = open_files().by_fd.at(fd);
    f.watched = true;
    f.size = st.st_size;
    f.ctime = st.st_ctim;
    f.consumed = 0;
    f.status_fresh = false;
}

void name_watched_source(int fd, const DosPath& dos_path) {
    CheckedSource& c = open_files().checked;
    c.fd = fd;
    c.closed_checked = false;
    c.dos_path = dos_path.text();
}

bool take_copied_source(const DosPath& path, AttributeStore::Copied& copied) {
    CheckedSource& c = open_files().checked;
    if (!c.closed_checked || path.text() != c.dos_path) return false;
    c.closed_checked = false;
    copied = c.copied;
    return true;
}

std::uint64_t reads_spared_at_end() { return open_files().end_reads_spared; }

Status flush_file(int fd) {
    if (int err = settle(fd); err != 0) return write_fault("write", err);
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

namespace {

// The record of fd where the layer opened it as a plain file, whose data
// may go through a stage.
OpenFile* staged_record(int fd) {
    OpenFile* f = open_files().by_fd.find(fd);
    return f != nullptr && f->home != OpenFile::kNotOurs ? f : nullptr;
}

// Writes size bytes of data at fd's offset, as far as the file takes
// them: put gets how many it took, and the result the host's errno where
// it took fewer (0 when all went). A full disk is tried again once files
// this process removed have been freed.
int write_out(int fd, const char* data, std::size_t size, std::size_t& put) {
    put = 0;
    while (put < size) {
        ssize_t n = ::write(fd, data + put, size - put);
        if (n > 0) {
            put += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        int err = n == 0 ? ENOSPC : errno;
        if (room_freed(err)) continue;
        return err;
    }
    return 0;
}

// Writes what f's stage holds: the host's errno where the file took less
// (what it took is gone from the stage), 0 otherwise.
int write_stage(int fd, OpenFile& f) {
    Stage& st = *f.stage;
    std::size_t put = 0;
    int err = write_out(fd, st.data + st.begin, st.end - st.begin, put);
    f.kernel_at += put;
    st.begin += put;
    if (put != 0) changed_through(fd);
    if (err == 0) st.restart(f.kernel_at);
    return err;
}

// Before a call that needs the file as the program has written it (its
// size, stamps, a flush or close): what a stage holds to write is
// written. With reads too, before one that needs the descriptor's offset
// where the program has read to: what it holds read and not given is
// given back, the offset moved back over it. The host's errno of a call
// that failed, 0 otherwise.
int settle(int fd, bool reads_too) {
    OpenFile* f = staged_record(fd);
    if (f == nullptr || !f->stage) return 0;
    Stage& st = *f->stage;
    if (st.writing) return st.end > st.begin ? write_stage(fd, *f) : 0;
    if (!reads_too) return 0;
    if (st.end > st.begin) {
        off_t back = static_cast<off_t>(st.end - st.begin);
        if (::lseek(fd, -back, SEEK_CUR) < 0) return errno;
        f->kernel_at -= static_cast<std::uint64_t>(back);
    }
    st.restart(f->kernel_at);
    return 0;
}

// f's stage, made where there is none, for reading or for writing (the
// other direction's settled first: settle). nullptr where it can't be.
Stage* stage_for(int fd, OpenFile& f, bool writing) {
    if (!f.stage) {
        try {
            f.stage = std::make_unique<Stage>();
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        f.stage->writing = writing;
        f.stage->restart(f.kernel_at);
    } else if (f.stage->writing != writing) {
        if (settle(fd, true) != 0) return nullptr;
        f.stage->writing = writing;
    }
    return f.stage.get();
}

// Reads into buffer as read_file does, through f's stage: bytes given
// from what it holds, and it filled up to the next boundary of its size
// while more are asked for. A fill that found the end gives what it
// holds, and a read after that is made again. Where nothing could be
// given, the host's errno of the read.
OrErrno<std::size_t> read_staged(int fd, OpenFile& f, Stage& st, char* buffer, std::size_t size) {
    std::size_t got = 0;
    for (;;) {
        std::size_t n = std::min(size - got, st.end - st.begin);
        std::memcpy(buffer + got, st.data + st.begin, n);
        st.begin += n;
        got += n;
        if (got == size || (st.ended && got != 0)) return got;
        st.restart(f.kernel_at);
        ssize_t filled;
        do filled = ::read(fd, st.data + st.begin, kStageSize - st.begin);
        while (filled < 0 && errno == EINTR);
        if (filled < 0) {
            if (got != 0) return got;
            return failure("read", errno);
        }
        f.kernel_at += static_cast<std::uint64_t>(filled);
        st.end += static_cast<std::size_t>(filled);
        st.ended = st.end < kStageSize;
        if (filled == 0) return got;
    }
}

}  // namespace

OrErrno<std::size_t> read_file(int fd, void* buffer, std::size_t size) {
    OpenFile* f = staged_record(fd);
    OpenFile* source = f != nullptr && f->watched ? f : nullptr;
    if (source != nullptr) {
        source->status_fresh = false;
        if (size != 0 && at_unchanged_end(fd, *source)) return std::size_t{0};
    }
    Stage* st = f != nullptr && f->kernel_at != 0 ? stage_for(fd, *f, false) : nullptr;
    if (st == nullptr) {
        if (int err = settle(fd); err != 0) return failure("write", err);
    }
    std::size_t got;
    if (st != nullptr) {
        OrErrno<std::size_t> staged = read_staged(fd, *f, *st, static_cast<char*>(buffer), size);
        if (!staged.ok()) return staged;
        got = *staged;
    } else {
        ssize_t n;
        do n = ::read(fd, buffer, size);
        while (n < 0 && errno == EINTR);
        if (n < 0) return failure("read", errno);
        got = static_cast<std::size_t>(n);
        if (f != nullptr) f->kernel_at += got;
    }
    if (source == nullptr) return got;
    source->consumed += got;
    if (got == 0 && size != 0) {
        if (source_changed(fd, *source)) return verdict(EBUSY);
        source->end_checked = true;
    }
    return got;
}

// A new file (newfile.h) is written through a stage: one that is never
// closed never gets its name, so nothing the stage held is missed. The
// bytes a call gives are taken once they are in the stage; a write of the
// stage that fails is the failure of the call that fills it (of the
// bytes of earlier calls, those not written stay in the stage; of this
// call's, as many as the file took are put), and of the call that settles
// it (settle) after the last.
Status write_file(int fd, const void* buffer, std::size_t size, std::size_t& put) {
    status_used(fd);
    put = 0;
    const char* data = static_cast<const char*>(buffer);
    OpenFile* f = staged_record(fd);
    Stage* st = f != nullptr && f->kernel_at != 0 && has_no_name(fd) ? stage_for(fd, *f, true) : nullptr;
    int err = st == nullptr ? settle(fd, true) : 0;
    if (st != nullptr) {
        std::size_t mine = 0;  // of this call's bytes, those in the stage
        while (put < size && err == 0) {
            std::size_t n = std::min(size - put, kStageSize - st->end);
            std::memcpy(st->data + st->end, data + put, n);
            st->end += n;
            put += n;
            mine += n;
            if (st->end < kStageSize) continue;
            err = write_stage(fd, *f);
            if (err == 0) {
                mine = 0;
                continue;
            }
            // This call's bytes that the file didn't take leave the stage,
            // which keeps those of the calls before that it didn't.
            std::size_t lost = std::min(mine, st->end - st->begin);
            st->end -= lost;
            put -= lost;
        }
    } else if (err == 0) {
        err = write_out(fd, data, size, put);
        if (f != nullptr) f->kernel_at += put;
    }
    if (put != 0) changed_through(fd);
    if (err == 0) return {};
    if (err == ENOSPC || err == EDQUOT || err == EFBIG) {
        note_unreported_failure(err);
        return {};
    }
    return failure("write", err);
}

Status set_file_size(int fd, std::uint64_t size) {
    status_used(fd);
    if (int err = settle(fd, true); err != 0) return failure("write", err);
    if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return verdict(EINVAL);
    int rc;
    do rc = ::ftruncate(fd, static_cast<off_t>(size));
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return failure("ftruncate", errno);
    changed_through(fd);
    return {};
}

Status set_size_at_position(int fd) {
    if (int err = settle(fd, true); err != 0) return failure("write", err);
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0) return failure("lseek", errno);
    return set_file_size(fd, static_cast<std::uint64_t>(at));
}

namespace {

// NTFS through ntfs-3g keeps a file's creation time, which its stat
// doesn't give, as this extended attribute: a FILETIME, big-endian.
constexpr const char* kNtfsCreationTime = "system.ntfs_crtime_be";

// The creation time of the file open as fd, on a volume that keeps it as
// above; false where it can't be read (the stat's birth time holds then).
bool ntfs_creation_time(int fd, struct timespec& out) {
    unsigned char be[8];
    OrErrno<std::size_t> n = read_xattr(fd, "", kNtfsCreationTime, reinterpret_cast<char*>(be), sizeof be);
    if (!n.ok() || *n != sizeof be) return false;
    std::uint64_t filetime = 0;
    for (unsigned char byte : be) filetime = filetime << 8 | byte;
    out = host_time_of_filetime(filetime);
    return true;
}

}  // namespace

OrErrno<FileStatus> file_status(int fd) {
    if (int err = settle(fd); err != 0) return failure("write", err);
    OpenFile* f = open_files().by_fd.find(fd);
    EntryStat st;
    if (f != nullptr && f->status_fresh) {
        f->status_fresh = false;
        st = f->status;
    } else if (Status looked = stat_entry(fd, "", st); !looked) {
        return looked.why();
    }
    if (volume_has(st.dev, Trait::kWindowsAttributes, fd)) (void)ntfs_creation_time(fd, st.btime);
    FileStatus out;
    static_cast<FoundFigures&>(out) = figures_of(st, fd);
    out.size = S_ISREG(st.mode) ? st.size : 0;
    bool kept = f != nullptr && f->bits_known && same_time(f->bits_ctime, st.ctime);
    out.attributes = kept ? f->bits : entry_attributes(fd, "", "", st);
    return out;
}

Status set_file_times(int fd, const DosStamp* accessed, const DosStamp* written, const DosStamp* created) {
    status_used(fd);
    if (int err = settle(fd); err != 0) return failure("write", err);
    // The creation stamp is set only where the volume keeps it.
    struct stat st {};
    if (created != nullptr && (::fstat(fd, &st) != 0 || !volume_has(st.st_dev, Trait::kWindowsAttributes, fd)))
        created = nullptr;
    struct timespec times[3] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}, {0, UTIME_OMIT}};
    const DosStamp* stamps[3] = {accessed, written, created};
    for (int i = 0; i < 3; ++i) {
        if (stamps[i] == nullptr) continue;
        // Both stamps are most often the same moment, converted once.
        if (i > 0 && stamps[i - 1] != nullptr && *stamps[i - 1] == *stamps[i]) {
            times[i] = times[i - 1];
            continue;
        }
        OrErrno<std::time_t> t = unpack_stamp(*stamps[i]);
        if (!t.ok()) return verdict(EINVAL);
        times[i] = {*t, 0};
    }
    if (::futimens(fd, times) != 0) return failure("futimens", errno);
    if (created != nullptr) {
        std::uint64_t filetime = filetime_of(times[2]);
        unsigned char be[8];
        for (int i = 7; i >= 0; --i, filetime >>= 8) be[i] = static_cast<unsigned char>(filetime);
        if (::fsetxattr(fd, kNtfsCreationTime, be, sizeof be, 0) != 0 && errno != ENOTSUP && errno != EOPNOTSUPP) {
            changed_through(fd);
            return failure("fsetxattr", errno);
        }
    }
    changed_through(fd);
    return {};
}

Status set_file_stamp(int fd, DosStamp stamp) { return set_file_times(fd, &stamp, &stamp); }

Status close_file(int fd, bool written) {
    if (fd < 0) return verdict(EBADF);
    // What a stage held that the file would not take is a write fault of
    // the close: a new file is dropped then, and its name keeps what it
    // held.
    if (int err = settle(fd); err != 0) {
        forget_fd(fd);
        if (Status dropped; !discard_new_file(fd, dropped)) (void)close_fd(fd, true);
        return write_fault("write", err);
    }
    forget_fd(fd, true);
    if (Status rc; close_new_file(fd, written, rc)) return rc;
    Status rc = (written && verify_flag()) ? flush_file(fd) : Status();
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

}  // namespace host
