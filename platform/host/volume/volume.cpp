#include "platform/host/volume/volume.h"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <mutex>

#include "platform/host/core/hostio.h"
#include "platform/host/volume/dosattrib.h"
#include "platform/host/volume/ntfsattrib.h"

namespace host {

namespace {

constexpr unsigned bit(Trait t) { return 1u << static_cast<unsigned>(t); }
constexpr unsigned kByType = bit(Trait::kFreesOffThread) | bit(Trait::kTrustedInodes) | bit(Trait::kLateWriteErrors) |
                             bit(Trait::kWindowsAttributes);
constexpr unsigned kTyped = 1u << 16;  // the type was looked at: unit and the traits by type hold

// The traits by type that a file system of type f_type has.
unsigned traits_of_type(unsigned long type) {
    switch (type) {
        case EXT4_SUPER_MAGIC:
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
            return bit(Trait::kFreesOffThread) | bit(Trait::kTrustedInodes);
        case FUSE_SUPER_MAGIC:
            return bit(Trait::kLateWriteErrors) | bit(Trait::kWindowsAttributes);
        case NFS_SUPER_MAGIC:
        case SMB_SUPER_MAGIC:
        case CIFS_SUPER_MAGIC:
        case SMB2_SUPER_MAGIC:
        case V9FS_MAGIC:
        case CEPH_SUPER_MAGIC:
            return bit(Trait::kTrustedInodes) | bit(Trait::kLateWriteErrors);
        default:
            return bit(Trait::kTrustedInodes);
    }
}

// The file systems met, by device: what each lacks (a bit per trait),
// kTyped, and its unit. Read without a lock, written under one: the first
// count slots are in use, a slot's device doesn't change while it is
// (until forget_volumes), what it lacks only grows, and unit is set
// before kTyped. Past the table's size a device is looked at again each
// time, and its refusals aren't kept. Never destroyed, so that a worker
// still at work while the process ends finds it whole.
struct Volumes {
    struct Slot {
        std::atomic<dev_t> dev{0};
        std::atomic<unsigned> lacks{0};
        std::atomic<std::uint64_t> unit{512};
    };
    std::mutex lock;
    std::atomic<std::size_t> count{0};
    Slot slots[32];

    // The slot of dev, made where there is room.
    Slot* of(dev_t dev) {
        std::unique_lock<std::mutex> guard(lock, std::defer_lock);
        for (;;) {
            std::size_t n = count.load(std::memory_order_acquire);
            for (std::size_t i = 0; i < n; ++i)
                if (slots[i].dev.load(std::memory_order_relaxed) == dev) return &slots[i];
            if (guard.owns_lock()) break;
            guard.lock();
        }
        std::size_t n = count.load(std::memory_order_relaxed);
        if (n == std::size(slots)) return nullptr;
        slots[n].dev.store(dev, std::memory_order_relaxed);
        slots[n].lacks.store(0, std::memory_order_relaxed);
        count.store(n + 1, std::memory_order_release);
        return &slots[n];
    }
};

Volumes& volumes() {
    static Volumes* v = new Volumes;
    return *v;
}

// What dev lacks, with its type looked at through fd first where typed
// is asked and it wasn't yet; unit gets its unit then.
unsigned lacks(dev_t dev, int fd, bool typed, std::uint64_t& unit) {
    Volumes::Slot* slot = volumes().of(dev);
    unsigned known = slot != nullptr ? slot->lacks.load(std::memory_order_acquire) : 0;
    if (!typed || (known & kTyped)) {
        if (slot != nullptr) unit = slot->unit.load(std::memory_order_relaxed);
        return known;
    }
    struct statfs fs {};
    if (fd < 0 || ::fstatfs(fd, &fs) != 0) return known | (kByType & ~bit(Trait::kTrustedInodes));
    auto frsize = static_cast<std::uint64_t>(fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize);
    unit = frsize >= 512 ? frsize : 512;
    unsigned traits = traits_of_type(static_cast<unsigned long>(fs.f_type));
    // Of FUSE volumes only ntfs-3g has the word; elsewhere the read is
    // refused (EOPNOTSUPP) or finds nothing (ENODATA). One read a volume;
    // one that fails otherwise (an I/O error) tells nothing and isn't kept.
    unsigned looked = kTyped;
    if (traits & bit(Trait::kWindowsAttributes)) {
        Told word = reads_windows_attributes(fd);
        if (word != Told::kYes) traits &= ~bit(Trait::kWindowsAttributes);
        if (word == Told::kNothing) looked = 0;
    }
    unsigned found = looked | (kByType & ~traits);
    if (slot == nullptr || looked == 0) return known | found;
    slot->unit.store(unit, std::memory_order_relaxed);
    return slot->lacks.fetch_or(found, std::memory_order_release) | found;
}

}  // namespace

bool volume_has(dev_t dev, Trait trait, int fd) {
    std::uint64_t unit = 512;
    return !(lacks(dev, fd, (bit(trait) & kByType) != 0, unit) & bit(trait));
}

bool volume_refuses(dev_t dev, Trait trait, int err) {
    // EISDIR and EINVAL from O_TMPFILE: a kernel or file system without it.
    bool refused = trait == Trait::kUnnamedFiles
                       ? err == EOPNOTSUPP || err == EISDIR || err == EINVAL || err == ENOSYS
                       : err == ENOTSUP || err == EOPNOTSUPP;
    if (!refused) return false;
    if (Volumes::Slot* slot = volumes().of(dev)) slot->lacks.fetch_or(bit(trait), std::memory_order_release);
    return true;
}

std::uint64_t allocation_unit(dev_t dev, int fd) {
    std::uint64_t unit = 512;
    (void)lacks(dev, fd, true, unit);
    return unit;
}

namespace {

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool still_as_copied(const EntryStat& now, const AttributeStore::Copied& copied) {
    const EntryStat& seen = copied.seen;
    return now.dev == seen.dev && (!copied.identity || now.ino == seen.ino) && now.size == seen.size &&
           same_time(now.mtime, seen.mtime) && same_time(now.ctime, seen.ctime);
}

// The Windows attribute word where the volume keeps one, which Windows
// reads; elsewhere user.DOSATTRIB and the permissions.
const AttributeStore& attribute_store(dev_t dev, int fd) {
    return volume_has(dev, Trait::kWindowsAttributes, fd) ? ntfs_attrib_store() : dos_attrib_store();
}

bool several_names(int fd, const struct stat& st) {
    if (st.st_nlink <= 1) return false;
    if (st.st_nlink > 2 || !S_ISREG(st.st_mode) || !volume_has(st.st_dev, Trait::kWindowsAttributes, fd)) return true;
    return !has_short_name(fd);
}

void forget_volumes() {
    Volumes& v = volumes();
    std::lock_guard<std::mutex> guard(v.lock);
    v.count.store(0);
}

}  // namespace host
