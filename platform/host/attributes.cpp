/*
 * Maps DOS attribute bits to what the host can hold, in both directions. Directory and read-only
 * come from the file's mode, while hidden, system and archive are kept as text in an extended
 * attribute; an odd type or name also gives system. Clearing archive on a file records its time
 * and size too, so that a later change makes the bit read as set again. Reads and writes share a
 * list of devices that refuse extended attributes, which spares asking those again.
 */
#include "platform/host/attributes.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/host/dosattrib.h"
#include "platform/host/errors.h"
#include "platform/host/hostio.h"
#include "platform/host/names.h"
#include "platform/host/paths.h"

namespace host {

namespace {

std::vector<dev_t>& refused_devices() {
    static std::vector<dev_t> devices;
    return devices;
}

void note_refused(dev_t dev) {
    if (!xattrs_refused(dev)) refused_devices().push_back(dev);
}

bool refuses(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

// Gives -1 when no value could be read, whether the device refuses, the entry has none or the read
// failed; callers don't tell these apart.
int read_dos_bits(int dirfd, const std::string& dir, const char* name, dev_t dev) {
    if (xattrs_refused(dev)) return -1;
    char text[256];
    ssize_t n = read_xattr(dirfd, dir, name, kDosAttribName, text, sizeof text);
    if (n >= 0) return decode_dos_attrib(text, static_cast<std::size_t>(n));
    // Saved first, because note_refused may allocate and so change errno.
    int err = errno;
    if (refuses(err)) note_refused(dev);
    if (err != ERANGE) return -1;
    // A value longer than the usual: ask for its size, then read it whole.
    ssize_t size = read_xattr(dirfd, dir, name, kDosAttribName, nullptr, 0);
    if (size <= 0) return -1;
    std::vector<char> whole(static_cast<std::size_t>(size));
    n = read_xattr(dirfd, dir, name, kDosAttribName, whole.data(), whole.size());
    return n < 0 ? -1 : decode_dos_attrib(whole.data(), static_cast<std::size_t>(n));
}

// A time of 5 s and 70 ns with 42 bytes gives "5.000000070 42". The longest result is 51
// characters, which the callers' 64-byte buffers hold. Marks are compared as text, so another
// format would make files with old marks read as changed.
int format_mark(char* out, std::size_t size, const EntryStat& st) {
    return std::snprintf(out, size, "%" PRId64 ".%09ld %" PRIu64, static_cast<std::int64_t>(st.mtime.tv_sec),
                         static_cast<long>(st.mtime.tv_nsec), st.size);
}

// Whether the file changed since its archive bit was cleared: its
// modification time or size differs from what was recorded then. Without
// a record (the bit was cleared by another program) nothing has changed.
bool changed_since_archived(int dirfd, const std::string& dir, const char* name, const EntryStat& st) {
    char recorded[64];
    ssize_t n = read_xattr(dirfd, dir, name, kArchivedName, recorded, sizeof recorded - 1);
    if (n <= 0) return false;
    recorded[n] = '\0';
    char now[64];
    format_mark(now, sizeof now, st);
    return std::strcmp(recorded, now) != 0;
}

}  // namespace

bool xattrs_refused(dev_t dev) {
    for (dev_t d : refused_devices())
        if (d == dev) return true;
    return false;
}

void forget_refused_xattrs() { refused_devices().clear(); }

EntryStat entry_stat(const struct stat& st) {
    EntryStat out;
    out.mode = st.st_mode;
    out.dev = st.st_dev;
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.mtime = st.st_mtim;
    out.atime = st.st_atim;
    out.btime = st.st_mtim;
    return out;
}

bool stat_entry(int dirfd, const char* name, EntryStat& out) {
#ifdef STATX_BTIME
    static bool have_statx = true;
    if (have_statx) {
        struct statx sx {};
        if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
            out.mode = sx.stx_mode;
            out.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
            out.size = sx.stx_size;
            out.mtime = {static_cast<time_t>(sx.stx_mtime.tv_sec), static_cast<long>(sx.stx_mtime.tv_nsec)};
            out.atime = {static_cast<time_t>(sx.stx_atime.tv_sec), static_cast<long>(sx.stx_atime.tv_nsec)};
            // Not every file system records a birth time; the mask tells whether the field was
            // filled.
            if (sx.stx_mask & STATX_BTIME)
                out.btime = {static_cast<time_t>(sx.stx_btime.tv_sec), static_cast<long>(sx.stx_btime.tv_nsec)};
            else
                out.btime = out.mtime;
            return true;
        }
        // ENOSYS means the kernel lacks statx, and the static flag then sends later calls straight
        // to fstatat. Another error concerns this entry and stays in errno.
        if (errno != ENOSYS) return false;
        have_statx = false;
    }
#endif
    struct stat st {};
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    out = entry_stat(st);
    return true;
}

unsigned type_attributes(mode_t mode, std::string_view name) {
    unsigned bits = 0;
    if (S_ISDIR(mode)) bits |= kDirectory;
    else if (!S_ISREG(mode)) bits |= kSystem;
    // Just the owner's write bit counts: mode 0464 is read-only although the group may write.
    if ((S_ISDIR(mode) || S_ISREG(mode)) && (mode & S_IWUSR) == 0) bits |= kReadOnly;
    if (is_foreign_name(name)) bits |= kSystem;
    return bits;
}

unsigned entry_attributes(int dirfd, const std::string& dir, const char* name, std::string_view base,
                          const EntryStat& st) {
    unsigned bits = type_attributes(st.mode, base);
    bool file = S_ISREG(st.mode);
    if (!file && !S_ISDIR(st.mode)) return bits;  // no extended attributes on those
    int stored = read_dos_bits(dirfd, dir, name, st.dev);
    if (stored < 0) return bits | (file ? kArchive : 0u);
    // Read-only and directory bits in the stored value are ignored, since the mode decides those.
    bits |= static_cast<unsigned>(stored) & (kHidden | kSystem | kArchive);
    if (file && !(bits & kArchive) && changed_since_archived(dirfd, dir, name, st)) bits |= kArchive;
    return bits;
}

int get_attributes(std::string_view dos_path, unsigned& out) {
    out = 0;
    HostPath h = resolve(dos_path);
    if (h.presence != Presence::kFound) return presence_error(h.presence);
    if (h.is_root) {
        out = kDirectory;
        return kOk;
    }
    std::string_view name = h.path;
    // Without a slash, npos + 1 wraps to 0 and the whole text stays.
    name.remove_prefix(name.rfind('/') + 1);
    out = entry_attributes(AT_FDCWD, std::string(), h.path.c_str(), name, entry_stat(h.st));
    return kOk;
}

int set_attributes(std::string_view dos_path, unsigned attributes) {
    HostPath h = resolve(dos_path);
    if (h.presence != Presence::kFound) return presence_error(h.presence);
    if (h.is_root) return kAccessDenied;
    std::string_view name = h.path;
    name.remove_prefix(name.rfind('/') + 1);
    // Links, devices and entries with foreign names are never touched.
    if (is_foreign_name(name)) return kAccessDenied;
    return set_host_attributes(h.path, h.st, attributes);
}

int set_host_attributes(const std::string& host_path, const struct stat& st, unsigned attributes) {
    const char* path = host_path.c_str();
    bool file = S_ISREG(st.st_mode);
    if (!file && !S_ISDIR(st.st_mode)) return kAccessDenied;

    unsigned wanted = attributes & (kHidden | kSystem | kArchive);
    int stored = read_dos_bits(AT_FDCWD, std::string(), path, st.st_dev);
    // Nothing is written where no value is stored and the request equals what entry_attributes
    // assumes then: archive for a file, none for a directory. The read above must come first, as
    // it may be what finds the device refusing.
    bool write = !xattrs_refused(st.st_dev) && !(stored < 0 && wanted == (file ? kArchive : 0u));

    mode_t mode = st.st_mode & 07777;
    // Read-only drops write permission for everyone, but clearing it gives it back to the owner
    // alone: 0664 becomes 0444, then 0644.
    mode_t final_mode = (attributes & kReadOnly) ? (mode & ~mode_t{0222}) : (mode | S_IWUSR);
    // Writing extended attributes needs write permission on the file.
    if (write && (mode & S_IWUSR) == 0) {
        if (::chmod(path, mode | S_IWUSR) != 0) return error_from_errno(errno);
        // Keeps mode equal to what is on disk, so that the last comparison sees the difference: a
        // 0444 file staying read-only goes to 0644 and back.
        mode |= S_IWUSR;
    }
    int failure = 0;
    if (write) {
        char text[16];
        int n = std::snprintf(text, sizeof text, "0x%x", wanted);
        if (::lsetxattr(path, kDosAttribName, text, static_cast<std::size_t>(n), 0) != 0) {
            if (refuses(errno)) note_refused(st.st_dev);  // the bits just don't stick
            else failure = errno;
        } else if (file && !(wanted & kArchive)) {
            char mark[64];
            // Setting attributes or mode leaves modification time and size alone, so the mark
            // still matches afterwards.
            int m = format_mark(mark, sizeof mark, entry_stat(st));
            if (::lsetxattr(path, kArchivedName, mark, static_cast<std::size_t>(m), 0) != 0)
                failure = errno;
        } else {
            (void)::lremovexattr(path, kArchivedName);
        }
    }
    // Reached even after a failed attribute write, so that the temporary write permission is taken
    // back; the first error is kept.
    if (final_mode != mode && ::chmod(path, final_mode) != 0 && failure == 0) failure = errno;
    return error_from_errno(failure);
}

}  // namespace host
