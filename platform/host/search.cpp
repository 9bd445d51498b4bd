#include "platform/host/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "platform/host/attributes.h"
#include "platform/host/errors.h"
#include "platform/host/drives.h"
#include "platform/host/hostio.h"
#include "platform/host/names.h"
#include "platform/host/paths.h"

namespace host {

namespace {

// What the listing's type field already tells: a directory, or something
// that carries the system attribute whatever else holds.
unsigned known_from_type(unsigned char type) {
    switch (type) {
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

}  // namespace

DirSearch::~DirSearch() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// The allocation unit of each file system met, by device: one fstatvfs for
// a whole walk rather than one per directory.
std::uint64_t unit_of(dev_t dev, int fd) {
    static std::vector<std::pair<dev_t, std::uint64_t>> units;
    for (const auto& [d, unit] : units)
        if (d == dev) return unit;
    struct statvfs vfs {};
    std::uint64_t unit = (::fstatvfs(fd, &vfs) == 0 && vfs.f_frsize >= 512) ? vfs.f_frsize : 512;
    units.emplace_back(dev, unit);
    return unit;
}

// Opens the directory of a search: in one call when the path is spelled as
// the host spells it, otherwise resolved component by component. Returns
// the descriptor, or -1 and the system's code in rc.
int open_search_dir(const DosPath& p, std::string& host_dir, int& rc) {
    const Drive* d = drive(p.drive);
    if (d == nullptr) {
        rc = kPathNotFound;
        return -1;
    }
    host_dir = d->root;
    for (const std::string& part : p.parts) append_component(host_dir, part);
    int fd = open_dir_no_links(host_dir);
    if (fd >= 0) return fd;
    int err = errno;
    if (err == ELOOP || err == ENOTDIR) {
        rc = kPathNotFound;
        return -1;
    }
    if (err != ENOENT && err != ENOSYS) {
        rc = error_from_errno(err);
        return -1;
    }
    HostPath h = resolve(p);
    if (h.presence != Presence::kFound || !S_ISDIR(h.st.st_mode)) {
        rc = kPathNotFound;
        return -1;
    }
    fd = ::open(h.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        rc = (err == ENOENT || err == ENOTDIR || err == ELOOP) ? kPathNotFound : error_from_errno(err);
        return -1;
    }
    host_dir = std::move(h.path);
    return fd;
}

constexpr std::size_t kDirBufferSize = 32 * 1024;

// The first eight bytes of a name folded to upper case, big-endian, padded
// with zeros: keys that differ order their names as compare_names does,
// since no name holds a NUL; equal keys leave it to the whole names.
std::uint64_t sort_key(std::string_view name) {
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        auto c = i < name.size() ? static_cast<unsigned char>(fold(name[i])) : 0u;
        key = (key << 8) | c;
    }
    return key;
}

}  // namespace

int DirSearch::start(std::string_view spec, unsigned mask, std::unique_ptr<DirSearch>& out) {
    out.reset();
    std::size_t cut = spec.find_last_of("\\/");
    std::string_view dir_part;
    std::string_view pattern = spec;
    if (cut != std::string_view::npos) {
        dir_part = spec.substr(0, cut + 1);
        pattern = spec.substr(cut + 1);
    } else if (spec.size() >= 2 && spec[1] == ':') {
        dir_part = spec.substr(0, 2);
        pattern = spec.substr(2);
    }

    DosPath dir = normalise(dir_part);
    std::string host_dir;
    int rc = kOk;
    int fd = open_search_dir(dir, host_dir, rc);
    if (fd < 0) return rc;
    std::unique_ptr<DirSearch> search(new (std::nothrow) DirSearch);
    if (!search) {
        ::close(fd);
        return kNotEnoughMemory;
    }
    search->fd_ = fd;
    search->mask_ = mask;
    search->dir_ = std::move(host_dir);
    if (search->dir_.back() != '/') search->dir_ += '/';

    auto add = [&](std::string_view name, unsigned known, bool dots) {
        Item item{sort_key(name), static_cast<std::uint32_t>(search->pool_.size()),
                  static_cast<std::uint16_t>(name.size()), static_cast<std::uint8_t>(known), dots};
        search->pool_.append(name);
        search->pool_ += '\0';
        search->items_.push_back(item);
    };
    // One buffer serves every search: a listing is read whole, here.
    static const std::unique_ptr<char[]> buffer(new char[kDirBufferSize]);
    for (;;) {
        ssize_t n = ::getdents64(fd, buffer.get(), kDirBufferSize);
        if (n < 0) {
            if (errno == EINTR) continue;
            return error_from_errno(errno);  // the search (and its descriptor) goes
        }
        if (n == 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(buffer.get() + at);
            at += e->d_reclen;
            std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            if (!wildcard_match(pattern, name)) continue;
            unsigned known = known_from_type(e->d_type);
            if (is_foreign_name(name)) known |= kSystem;
            add(name, known, false);
        }
    }

    const std::string& pool = search->pool_;
    std::sort(search->items_.begin(), search->items_.end(), [&pool](const Item& a, const Item& b) {
        if (a.key != b.key) return a.key < b.key;
        return name_less(std::string_view(pool.data() + a.offset, a.length),
                         std::string_view(pool.data() + b.offset, b.length));
    });
    if (!dir.is_root()) {
        // "." and ".." lead the listing of every directory below a root.
        std::vector<Item> sorted = std::move(search->items_);
        search->items_.clear();
        search->items_.reserve(sorted.size() + 2);
        for (std::string_view dots : {std::string_view("."), std::string_view("..")})
            if (wildcard_match(pattern, dots)) add(dots, kDirectory, true);
        search->items_.insert(search->items_.end(), sorted.begin(), sorted.end());
    }
    search->items_.shrink_to_fit();
    out = std::move(search);
    return kOk;
}

bool DirSearch::next(std::uint32_t& index, FoundEntry& out) {
    while (index < items_.size()) {
        const Item& item = items_[index++];
        if (!mask_admits(item.known, mask_)) continue;
        const char* name = pool_.data() + item.offset;
        std::string_view view(name, item.length);
        EntryStat st;
        if (!stat_entry(fd_, name, st)) continue;  // gone since the listing was read
        unsigned attributes = item.dots ? unsigned{kDirectory} : entry_attributes(fd_, dir_, name, view, st);
        if (!mask_admits(attributes, mask_)) continue;

        out.name = view;
        out.attributes = attributes;
        bool file = S_ISREG(st.mode);
        out.size = file ? static_cast<std::uint32_t>(st.size) : 0;
        out.allocated = 0;
        if (file && st.size != 0) {
            std::uint64_t unit = unit_of(st.dev, fd_);
            out.allocated = static_cast<std::uint32_t>((st.size + unit - 1) / unit * unit);
        }
        // Most entries have one time for all three; it is packed once.
        out.written = pack_stamp(st.mtime.tv_sec);
        out.accessed = st.atime.tv_sec == st.mtime.tv_sec ? out.written : pack_stamp(st.atime.tv_sec);
        out.created = st.btime.tv_sec == st.mtime.tv_sec ? out.written : pack_stamp(st.btime.tv_sec);
        return true;
    }
    return false;
}

}  // namespace host
