#include "platform/host/entries/attributes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/host/core/errors.h"
#include "platform/host/lookup/dirs.h"
#include "platform/host/volume/dosattrib.h"
#include "platform/host/core/hostio.h"
#include "platform/host/core/names.h"
#include "platform/host/lookup/paths.h"
#include "platform/host/core/changes.h"
#include "platform/host/process/spawn.h"
#include "platform/host/volume/volume.h"

namespace host {

namespace {

// The raw value of user.DOSATTRIB of the entry name in the directory
// dirfd. False when it is absent or can't be read.
bool read_dos_value(int dirfd, const char* name, dev_t dev, std::string& value) {
    value.clear();
    if (!volume_has(dev, Trait::kXattrs)) return false;
    char text[256];
    OrErrno<std::size_t> n = read_xattr(dirfd, name, kDosAttribName, text, sizeof text);
    if (n.ok()) {
        value.assign(text, *n);
        return true;
    }
    (void)volume_refuses(dev, Trait::kXattrs, n.error());
    if (n.error() != ERANGE) return false;
    // A value longer than the usual: ask for its size, then read it whole.
    OrErrno<std::size_t> size = read_xattr(dirfd, name, kDosAttribName, nullptr, 0);
    if (!size.ok() || *size == 0) return false;
    value.resize(*size);
    n = read_xattr(dirfd, name, kDosAttribName, value.data(), value.size());
    if (!n.ok()) return false;
    value.resize(*n);
    return true;
}

// What user.DOSATTRIB says; bits -1 when it is absent or in neither form.
// Read into a buffer of its own first: this runs for every entry a search
// reaches.
DosAttrib read_dos_bits(int dirfd, const char* name, dev_t dev) {
    if (!volume_has(dev, Trait::kXattrs)) return {};
    char text[256];
    OrErrno<std::size_t> n = read_xattr(dirfd, name, kDosAttribName, text, sizeof text);
    if (n.ok()) return read_dos_attrib(text, *n);
    if (n.error() != ERANGE) {
        (void)volume_refuses(dev, Trait::kXattrs, n.error());
        return {};
    }
    std::string value;
    if (!read_dos_value(dirfd, name, dev, value)) return {};
    return read_dos_attrib(value.data(), value.size());
}

int format_mark(char* out, std::size_t size, const EntryStat& st) {
    return std::snprintf(out, size, "%" PRId64 ".%09ld %" PRIu64, static_cast<std::int64_t>(st.mtime.tv_sec),
                         static_cast<long>(st.mtime.tv_nsec), st.size);
}

// What the mark left when this program cleared a file's archive bit says
// now: there is none, or the file is as it was then, or it has changed
// since (its modification time or size differs from what was recorded).
enum class ArchivedMark { kNone, kCurrent, kStale };

ArchivedMark archived_mark(int dirfd, const char* name, const EntryStat& st) {
    char recorded[64];
    OrErrno<std::size_t> n = read_xattr(dirfd, name, kArchivedName, recorded, sizeof recorded - 1);
    if (!n.ok() || *n == 0) return ArchivedMark::kNone;
    recorded[*n] = '\0';
    char now[64];
    format_mark(now, sizeof now, st);
    return std::strcmp(recorded, now) == 0 ? ArchivedMark::kCurrent : ArchivedMark::kStale;
}

// Whether a file whose stored bits lack archive has it all the same. It
// has once its contents changed since this program cleared the bit. Hex
// text without the program's mark came from elsewhere: Wine writes hidden
// and system that way but never the archive bit, which it reports on every
// file, so such a file hasn't been backed up by us and has it too. Samba's
// binary form keeps the bit as written there.
bool archive_despite_stored(int dirfd, const char* name, const EntryStat& st, bool text) {
    switch (archived_mark(dirfd, name, st)) {
        case ArchivedMark::kCurrent:
            return false;
        case ArchivedMark::kStale:
            return true;
        case ArchivedMark::kNone:
            break;
    }
    return text;
}

}  // namespace

unsigned listing_type_bits(unsigned char d_type) {
    switch (d_type) {
        case DT_DIR:
            return kDirectory;
        case DT_LNK:
        case DT_FIFO:
        case DT_SOCK:
        case DT_CHR:
        case DT_BLK:
            return kSystem;
        default:
            return 0;
    }
}

unsigned type_attributes(mode_t mode, std::string_view name) {
    unsigned bits = 0;
    if (S_ISDIR(mode)) bits |= kDirectory;
    else if (!S_ISREG(mode)) bits |= kSystem;
    if ((S_ISDIR(mode) || S_ISREG(mode)) && (mode & S_IWUSR) == 0) bits |= kReadOnly;
    if (is_foreign_name(name)) bits |= kSystem;
    return bits;
}

unsigned entry_attributes(int dirfd, const char* name, std::string_view base, const EntryStat& st) {
    unsigned bits = type_attributes(st.mode, base);
    bool file = S_ISREG(st.mode);
    if (!file && !S_ISDIR(st.mode)) return bits;  // no extended attributes on those
    DosAttrib stored = read_dos_bits(dirfd, name, st.dev);
    if (stored.bits < 0) return bits | (file ? kArchive : 0u);
    bits |= static_cast<unsigned>(stored.bits) & (kHidden | kSystem | kArchive);
    if (file && !(bits & kArchive) && archive_despite_stored(dirfd, name, st, stored.text)) bits |= kArchive;
    return bits;
}

OrErrno<unsigned> get_attributes(std::string_view dos_path) {
    HostPath h = resolve(dos_path, HostText::kNone);
    if (h.presence != Presence::kFound) return found_status(h).why();
    if (h.is_root) return unsigned{kDirectory};
    return entry_attributes(h.parent->fd(), h.name.c_str(), h.name, entry_stat(h.st));
}

namespace {

constexpr int kHeldFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

// An entry held open without following a link (O_PATH) and checked to be
// the very one expected: a file or a directory. Its /proc
// path then names exactly it for the calls that take a path.
class HeldEntry {
public:
    // The entry name of dir, which must be the one expected describes.
    HeldEntry(const OpenDir& dir, const char* name, const struct stat& expected) {
        hold(::openat(dir.fd(), name, kHeldFlags), expected);
    }
    HeldEntry(const HeldEntry&) = delete;
    HeldEntry& operator=(const HeldEntry&) = delete;

    // Held, or why not.
    const Status& status() const { return status_; }
    const char* path() const { return path_.c_str(); }
    const struct stat& st() const { return st_; }

private:
    void hold(int fd, const struct stat& expected) {
        fd_.reset(fd);
        if (!fd_) {
            status_ = failure(errno);
            return;
        }
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0) {
            status_ = failure(errno);
        } else if (st.st_dev != expected.st_dev || st.st_ino != expected.st_ino ||
                   !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
            status_ = failure(EACCES);  // swapped for something else meanwhile
        } else {
            st_ = st;
            path_ = fd_path(fd_.get());
        }
    }

    UniqueFd fd_;
    Status status_;
    struct stat st_ {};
    std::string path_;
};

// Whether user.DOSATTRIB is to be written to give the entry st describes
// the attributes asked for, old being its value (had: it has one).
bool dos_value_to_write(const struct stat& st, bool had, unsigned attributes) {
    unsigned wanted = attributes & (kHidden | kSystem | kArchive);
    return volume_has(st.st_dev, Trait::kXattrs) && !(!had && wanted == (S_ISREG(st.st_mode) ? kArchive : 0u));
}

// Nothing to change (a file given the bits it has by default, say): the
// entry is left alone.
bool nothing_to_change(const struct stat& st, bool had, unsigned attributes) {
    mode_t seen = st.st_mode & 07777;
    return !dos_value_to_write(st, had, attributes) &&
           seen == ((attributes & kReadOnly) ? (seen & ~mode_t{0222}) : (seen | S_IWUSR));
}

Status change_attributes(const HeldEntry& entry, const std::string& old, bool had, unsigned attributes);

// The file this process made and named last (note_new_file), for the
// program's thread: while known, dos_path (as DosPath::text spells it)
// names a regular file that st describes and that has no stored
// attributes; any other operation on files clears known.
struct NewFile {
    bool known = false;
    std::string dos_path;
    struct stat st {};
};

NewFile& new_file() {
    static NewFile file;
    // The program a child runs may change any file.
    static const bool registered = (on_child_run({forget_new_file, nullptr}), true);
    (void)registered;
    return file;
}

// Whether the file just made is the one dos_path names: made gets its
// stat. It was made without stored attributes, so that stat says all it
// has. A path spelled as DosPath::text spelled the one it was made by
// names it whatever the current drive and directories (it names its drive
// and starts at its root), and needs no normalising; path gets the
// normalised one where it had to be normalised.
bool just_made(std::string_view dos_path, std::optional<DosPath>& path, struct stat& made) {
    NewFile& file = new_file();
    bool known = file.known;
    file.known = false;
    if (!known) return false;
    if (dos_path != file.dos_path) {
        path = normalise(dos_path);
        if (path->text() != file.dos_path) return false;
    }
    made = file.st;
    return true;
}

// Gives the file just made under path (made is its stat) the attributes
// asked for, without looking again at what it holds: it has no stored
// ones. False where path no longer leads to it: the caller looks it up as
// any other entry.
bool set_on_new_file(const DosPath& path, const struct stat& made, unsigned attributes, Status& rc) {
    HostPath h = resolve_name(path, HostText::kNone);
    if (h.presence != Presence::kFound || h.is_root || is_foreign_name(h.name)) return false;
    HeldEntry entry(*h.parent, h.name.c_str(), made);
    if (!entry.status() || !S_ISREG(entry.st().st_mode)) return false;
    rc = change_attributes(entry, std::string(), false, attributes);
    entry_changed(h.parent->dev(), h.parent->ino(), entry.st());  // what was read ahead of it no longer holds
    return true;
}

}  // namespace

void note_new_file(const std::string& dos_path, const struct stat& st) {
    NewFile& file = new_file();
    file.dos_path = dos_path;
    file.st = st;
    file.known = S_ISREG(st.st_mode);
}

void forget_new_file() { new_file().known = false; }

Status set_attributes(std::string_view dos_path, unsigned attributes) {
    std::optional<DosPath> normalised;
    struct stat made {};
    bool fresh = just_made(dos_path, normalised, made);
    if (fresh && nothing_to_change(made, false, attributes)) return {};
    if (!normalised) normalised = normalise(dos_path);
    const DosPath& path = *normalised;
    if (fresh) {
        Status rc;
        if (set_on_new_file(path, made, attributes, rc)) return rc;
    }
    HostPath h = resolve(path, HostText::kNone);
    if (h.presence != Presence::kFound) return found_status(h);
    if (h.is_root) return verdict(EACCES);
    // Links, devices and entries with foreign names are never touched.
    if (is_foreign_name(h.name)) return verdict(EACCES);
    return set_entry_attributes(*h.parent, h.name.c_str(), h.st, attributes);
}

Status set_entry_attributes(const OpenDir& dir, const char* name, const struct stat& st, unsigned attributes) {
    forget_new_file();
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return verdict(EACCES);
    std::string old;
    bool had = read_dos_value(dir.fd(), name, st.st_dev, old);
    if (nothing_to_change(st, had, attributes)) return {};
    HeldEntry entry(dir, name, st);
    if (!entry.status()) return entry.status();
    Status rc = change_attributes(entry, old, had, attributes);
    entry_changed(dir.dev(), dir.ino(), st);  // what was read ahead of it no longer holds
    return rc;
}

namespace {

Status change_attributes(const HeldEntry& entry, const std::string& old, bool had, unsigned attributes) {
    const struct stat& st = entry.st();
    bool file = S_ISREG(st.st_mode);
    unsigned wanted = attributes & (kHidden | kSystem | kArchive);
    bool write = dos_value_to_write(st, had, attributes);
    const char* path = entry.path();

    mode_t mode = entry.st().st_mode & 07777;
    mode_t final_mode = (attributes & kReadOnly) ? (mode & ~mode_t{0222}) : (mode | S_IWUSR);
    // Writing extended attributes needs write permission on the file.
    if (write && (mode & S_IWUSR) == 0) {
        if (::chmod(path, mode | S_IWUSR) != 0) return failure(errno);
        mode |= S_IWUSR;
    }
    int err = 0;
    if (write) {
        // Samba takes read-only from the stored word too, so it says what
        // the permissions will say.
        std::string value = encode_dos_attrib(old, had, wanted | (attributes & kReadOnly));
        if (::setxattr(path, kDosAttribName, value.data(), value.size(), 0) != 0) {
            err = errno;
            if (volume_refuses(st.st_dev, Trait::kXattrs, err)) err = 0;  // the bits just don't stick
        } else if (file && !(wanted & kArchive)) {
            char mark[64];
            int m = format_mark(mark, sizeof mark, entry_stat(entry.st()));
            if (::setxattr(path, kArchivedName, mark, static_cast<std::size_t>(m), 0) != 0)
                err = errno;
        } else {
            (void)::removexattr(path, kArchivedName);
        }
    }
    if (final_mode != mode && ::chmod(path, final_mode) != 0 && err == 0) err = errno;
    if (err != 0) return failure(err);
    return {};
}

}  // namespace

}  // namespace host
