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

    HostPath dir = resolve(normalise(dir_part));
    if (dir.presence != Presence::kFound || !S_ISDIR(dir.st.st_mode)) return kPathNotFound;

    int fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        return (err == ENOENT || err == ENOTDIR || err == ELOOP) ? kPathNotFound : error_from_errno(err);
    }
    std::unique_ptr<DirSearch> search(new (std::nothrow) DirSearch);
    if (!search) {
        ::close(fd);
        return kNotEnoughMemory;
    }
    search->fd_ = fd;
    search->mask_ = mask;
    search->dir_ = std::move(dir.path);
    if (search->dir_.back() != '/') search->dir_ += '/';
    struct statvfs vfs {};
    if (::fstatvfs(fd, &vfs) == 0 && vfs.f_frsize >= 512) search->unit_ = vfs.f_frsize;

    int listing = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (d == nullptr) {
        int err = errno;
        if (listing >= 0) ::close(listing);
        return error_from_errno(err);
    }
    auto add = [&](std::string_view name, unsigned known, bool dots) {
        Item item{static_cast<std::uint32_t>(search->pool_.size()),
                  static_cast<std::uint16_t>(name.size()), static_cast<std::uint8_t>(known), dots};
        search->pool_.append(name);
        search->pool_ += '\0';
        search->items_.push_back(item);
    };
    while (const dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (!wildcard_match(pattern, name)) continue;
        unsigned known = known_from_type(e->d_type);
        if (is_foreign_name(name)) known |= kSystem;
        add(name, known, false);
    }
    ::closedir(d);

    const std::string& pool = search->pool_;
    std::sort(search->items_.begin(), search->items_.end(), [&pool](const Item& a, const Item& b) {
        return name_less(std::string_view(pool.data() + a.offset, a.length),
                         std::string_view(pool.data() + b.offset, b.length));
    });
    if (!dir.is_root) {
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
        unsigned attributes;
        if (item.dots) {
            attributes = kDirectory;
        } else {
            scratch_.assign(dir_);
            scratch_.append(view);
            attributes = entry_attributes(scratch_.c_str(), view, st);
        }
        if (!mask_admits(attributes, mask_)) continue;

        out.name = view;
        out.attributes = attributes;
        bool file = S_ISREG(st.mode);
        out.size = file ? static_cast<std::uint32_t>(st.size) : 0;
        std::uint64_t units = file ? (st.size + unit_ - 1) / unit_ : 0;
        out.allocated = static_cast<std::uint32_t>(units * unit_);
        out.written = pack_stamp(st.mtime.tv_sec);
        out.accessed = pack_stamp(st.atime.tv_sec);
        out.created = pack_stamp(st.btime.tv_sec);
        return true;
    }
    return false;
}

}  // namespace host
