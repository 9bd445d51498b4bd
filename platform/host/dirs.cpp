#include "platform/host/dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <set>
#include <unordered_map>

#include "platform/host/descriptors.h"
#include "platform/host/drives.h"
#include "platform/host/errors.h"
#include "platform/host/hostio.h"
#include "platform/host/names.h"
#include "platform/host/changes.h"

namespace host {

namespace {
// Counts the lookups of open_dos_dir: what was seen during one is current
// for the rest of it.
unsigned long lookup_count = 1;
}  // namespace

OpenDir::OpenDir(int fd, std::shared_ptr<const void> keep, const struct stat& st)
    : fd_(fd), readable_(true), keep_(std::move(keep)), st_(st), have_st_(true), read_(true) {}

OpenDir::~OpenDir() {
    if (!keep_) ::close(fd_);
}

const struct stat* OpenDir::current_stat() const {
    if (seen_ != lookup_count) {
        struct stat now {};
        if (::fstat(fd_, &now) != 0) return nullptr;
        st_ = now;
        have_st_ = true;
        seen_ = lookup_count;
    }
    return &st_;
}

const struct stat* OpenDir::restat() const {
    seen_ = 0;
    return current_stat();
}

dev_t OpenDir::dev() const {
    if (!have_st_) current_stat();
    return st_.st_dev;
}

ino_t OpenDir::ino() const {
    if (!have_st_) current_stat();
    return st_.st_ino;
}

void OpenDir::note_stat(const struct stat& st) const {
    st_ = st;
    seen_ = lookup_count;
}

bool OpenDir::rewind() const {
    if (read_ && ::lseek(fd_, 0, SEEK_SET) != 0) return false;
    read_ = true;
    return true;
}

namespace {

std::uint64_t clock_tick = 0;

// O_RDONLY where the directory may be read, O_PATH where it may only be
// searched through (execute permission alone). Where no descriptor is to
// spare, the kept ones are closed and the open tried once more (the
// caller's dirfd stays open: it holds it).
DirRef open_at(int dirfd, const char* name) {
    constexpr int kFlags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    bool readable = true;
    int fd = open_retrying([&] {
        int got = ::openat(dirfd, name, O_RDONLY | kFlags);
        readable = got >= 0;
        if (got < 0 && errno == EACCES) got = ::openat(dirfd, name, O_PATH | kFlags);
        return got;
    });
    if (fd < 0) return nullptr;
    return std::make_shared<const OpenDir>(fd, readable);
}

// ---- What is known of a directory's names ---------------------------------

int fold_compare(std::string_view a, std::string_view b);

struct FoldLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return fold_compare(a, b) < 0; }
};

// The names of one directory, sorted without regard to case, so that the
// entries equal to a name are neighbours.
struct NameIndex {
    struct timespec mtime {};
    // Kept up to date through the program's own removals since it was
    // read (names_removed): it serves while mtime holds, settled or not.
    bool kept = false;
    std::string pool;
    std::vector<std::uint32_t> offsets;  // into pool, NUL-terminated there
    // Names the program has made in the directory since it was read.
    std::multiset<std::string, FoldLess> added;
    // Kept up to date through the program's own changes (see note_added):
    // current while the modification time is the one seen after the last
    // of them, settled or not.
    bool own = false;
    unsigned long read_in = 0;  // the lookup that read the directory
    std::uint64_t used = 0;
    std::size_t count() const { return offsets.size() + added.size(); }
    std::string_view at(std::size_t i) const { return pool.data() + offsets[i]; }
};


constexpr std::size_t kIndexLimit = 256;
constexpr std::size_t kIndexNameLimit = 1u << 20;

struct Indexes {
    std::unordered_map<DirKey, NameIndex, DirKeyHash> table;
    std::size_t names = 0;
};

Indexes& indexes() {
    static Indexes i;
    return i;
}

int fold_compare(std::string_view a, std::string_view b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        auto x = static_cast<unsigned char>(fold(a[i]));
        auto y = static_cast<unsigned char>(fold(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// A directory changed within the last two seconds may change again within
// the same tick of its modification time, so what was read of it then
// can't be relied on later.
bool settled(const struct timespec& mtime) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec - mtime.tv_sec >= 2;
}

// Drops the least recently used quarter of a table (at least one entry),
// so that a full table costs a sort now and then rather than a scan at
// every insertion.
template <typename Table, typename Drop>
void drop_oldest(Table& table, Drop&& on_drop) {
    std::vector<std::uint64_t> uses;
    uses.reserve(table.size());
    for (const auto& entry : table) uses.push_back(entry.second.used);
    std::size_t n = std::max<std::size_t>(1, uses.size() / 4);
    std::nth_element(uses.begin(), uses.begin() + static_cast<std::ptrdiff_t>(n - 1), uses.end());
    std::uint64_t cut = uses[n - 1];
    for (auto it = table.begin(); it != table.end();) {
        if (it->second.used <= cut) {
            on_drop(it->second);
            it = table.erase(it);
        } else {
            ++it;
        }
    }
}

void drop_oldest_indexes() {
    Indexes& ix = indexes();
    drop_oldest(ix.table, [&ix](const NameIndex& index) { ix.names -= index.count(); });
}

// Files index away, keeping within the limits; returns where it lies.
NameIndex& keep_index(const DirKey& key, NameIndex index) {
    Indexes& ix = indexes();
    if (auto it = ix.table.find(key); it != ix.table.end()) {
        ix.names -= it->second.count();
        ix.table.erase(it);
    }
    while (!ix.table.empty() &&
           (ix.table.size() >= kIndexLimit || ix.names + index.count() > kIndexNameLimit))
        drop_oldest_indexes();
    ix.names += index.count();
    return ix.table[key] = std::move(index);
}

NameIndex build_index(const struct timespec& mtime, std::vector<std::string_view> names) {
    NameIndex index;
    index.mtime = mtime;
    std::sort(names.begin(), names.end(),
              [](std::string_view a, std::string_view b) { return fold_compare(a, b) < 0; });
    index.offsets.reserve(names.size());
    for (std::string_view name : names) {
        index.offsets.push_back(static_cast<std::uint32_t>(index.pool.size()));
        index.pool.append(name);
        index.pool += '\0';
    }
    return index;
}

constexpr std::size_t kDirBufferSize = 32 * 1024;

// Reads the names of a readable directory from its start. False and errno
// when the host refuses.
bool read_names(const OpenDir& dir, std::string& pool, std::vector<std::string_view>& names) {
    static const std::unique_ptr<char[]> buffer(new char[kDirBufferSize]);
    int fd = dir.fd();
    if (!dir.rewind()) return false;
    std::vector<std::size_t> offsets;
    bool read = read_listing(fd, buffer.get(), kDirBufferSize, [&](std::string_view name, unsigned char) {
        offsets.push_back(pool.size());
        pool.append(name);
        pool += '\0';
        return true;
    });
    if (!read) return false;
    names.clear();
    names.reserve(offsets.size());
    for (std::size_t offset : offsets) names.emplace_back(pool.data() + offset);
    return true;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// What is known of dir's names, read now when what was known is stale;
// nullptr when the directory can't be read.
const NameIndex* index_of(const OpenDir& dir) {
    if (!dir.readable()) return nullptr;
    DirKey key{dir.dev(), dir.ino()};
    Indexes& ix = indexes();
    auto it = ix.table.find(key);
    const struct stat* current = dir.current_stat();
    if (current == nullptr) return nullptr;
    const struct stat& st = *current;
    if (it != ix.table.end() && same_time(it->second.mtime, st.st_mtim) &&
        (it->second.kept || it->second.own || settled(st.st_mtim))) {
        it->second.used = ++clock_tick;
        return &it->second;
    }
    std::string pool;
    std::vector<std::string_view> names;
    if (!read_names(dir, pool, names)) return nullptr;
    NameIndex& kept = keep_index(key, build_index(st.st_mtim, std::move(names)));
    kept.used = ++clock_tick;
    kept.read_in = lookup_count;
    return &kept;
}

// A drive's own directory that can't be opened: missing but where the host
// refuses it, or has no descriptor to spare.
int root_failure(int err) {
    if (err == EACCES) return kAccessDenied;
    return out_of_descriptors(err) ? kTooManyOpenFiles : kPathNotFound;
}

bool has_letters(std::string_view name) {
    for (char c : name)
        if (fold(c) != c || (c >= 'A' && c <= 'Z')) return true;
    return false;
}

// ---- The directories in use, by DOS path ----------------------------------

struct CachedDir {
    DirRef dir;
    std::string host_path;
    std::uint64_t used = 0;
};

struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
};
using DirCache = std::unordered_map<std::string, CachedDir, KeyHash, std::equal_to<>>;

DirCache& dir_cache() {
    static DirCache cache;
    return cache;
}

// Changes whenever an entry of the cache is dropped, replaced or given
// another host path: what was found in it before then may no longer be
// what it holds.
std::uint64_t cache_generation = 1;

// The directories that the last lookups ended in, by their DOS path as
// given: the operations of a copy name entries of the same two directories
// over and over, and these find them again without making keys or looking
// in the cache. One serves while the cache is of the generation it was
// found in; its entry in the cache (which erasing alone would make
// dangling, and erasing makes a new generation) is marked used at each
// hit, as a lookup through the cache marks it.
struct RecentDir {
    int drive = -1;
    std::vector<std::string> parts;
    CachedDir* entry = nullptr;
    std::uint64_t generation = 0;
};
RecentDir recent_dirs[2];
std::size_t recent_next = 0;

RecentDir* recent_dir(int drive, const std::vector<std::string>& parts, std::size_t count) {
    for (RecentDir& r : recent_dirs) {
        if (r.generation != cache_generation || r.drive != drive || r.parts.size() != count) continue;
        if (std::equal(r.parts.begin(), r.parts.end(), parts.begin())) return &r;
    }
    return nullptr;
}

void note_recent_dir(int drive, const std::vector<std::string>& parts, std::size_t count, CachedDir* entry) {
    RecentDir& r = recent_dirs[recent_next];
    recent_next = (recent_next + 1) % std::size(recent_dirs);
    r.drive = drive;
    r.parts.assign(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(count));
    r.entry = entry;
    r.generation = cache_generation;
}

// The key of each directory on a DOS path: "C" and then each component
// folded, each after a '\', so that every spelling of a path has one key.
// The key of the first k components is the first ends[k] bytes of text.
struct PathKeys {
    std::string text;
    // Where each key ends: kept inline for the paths the systems can
    // name, which have at most 32 components.
    std::size_t inline_ends[34];
    std::vector<std::size_t> more_ends;
    std::size_t* ends = inline_ends;
    PathKeys(int drive, const std::vector<std::string>& parts, std::size_t count) {
        if (count + 1 > std::size(inline_ends)) {
            more_ends.resize(count + 1);
            ends = more_ends.data();
        }
        std::size_t length = 1;
        for (std::size_t i = 0; i < count; ++i) length += parts[i].size() + 1;
        text.reserve(length);
        text += static_cast<char>('A' + drive);
        ends[0] = text.size();
        for (std::size_t i = 0; i < count; ++i) {
            text += '\\';
            for (char c : parts[i]) text += fold(c);
            ends[i + 1] = text.size();
        }
    }
    PathKeys(const PathKeys&) = delete;
    PathKeys& operator=(const PathKeys&) = delete;
    std::string_view key(std::size_t k) const { return std::string_view(text).substr(0, ends[k]); }
};

CachedDir* remember_dir(std::string_view key, const DirRef& dir, std::string host_path, std::uint64_t used) {
    auto& cache = dir_cache();
    if (cache.size() >= kept_directories_limit() && cache.find(key) == cache.end()) {
        drop_oldest(cache, [](const CachedDir&) {});
        ++cache_generation;
    }
    auto [it, inserted] = cache.insert_or_assign(std::string(key), CachedDir{dir, std::move(host_path), used});
    if (!inserted) ++cache_generation;
    return &it->second;
}

}  // namespace

bool nameable_component(std::string_view part) {
    return !part.empty() && part != "." && part != ".." && !is_foreign_name(part);
}

DirRef open_subdir(const OpenDir& parent, const char* name) { return open_at(parent.fd(), name); }

Match find_entry(const OpenDir& dir, std::string_view name, std::string& found) {
    found.clear();
    if (name.empty() || name.find('/') != std::string_view::npos) return Match::kMissing;
    if (const NameIndex* index = has_letters(name) ? index_of(dir) : nullptr) {
        const auto& offsets = index->offsets;
        auto first = std::lower_bound(offsets.begin(), offsets.end(), name, [&](std::uint32_t at, std::string_view n) {
            return fold_compare(index->pool.data() + at, n) < 0;
        });
        auto last = first;
        while (last != offsets.end() && fold_compare(index->pool.data() + *last, name) == 0) ++last;
        auto [from, to] = index->added.equal_range(name);
        auto matches = (last - first) + std::distance(from, to);
        if (matches > 1) return Match::kClash;
        if (matches == 0) return Match::kMissing;
        found = last != first ? std::string(index->pool.data() + *first) : *from;
        return Match::kFound;
    }
    // No letters to differ in case, or a directory that can't be read:
    // only the name as spelled can be looked for.
    std::string exact(name);
    struct stat st {};
    if (::fstatat(dir.fd(), exact.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Match::kMissing;
    found = std::move(exact);
    return Match::kFound;
}

namespace {

// open_dos_dir, with the keys of the path (of count or more parts) made;
// entry, when asked for, gets the cache's entry of the directory.
int open_dos_dir_keyed(int drive, const std::vector<std::string>& parts, std::size_t count, const PathKeys& keys,
                       DirRef& out, std::string* host_path, CachedDir** entry = nullptr) {
    out.reset();
    const Drive* d = host::drive(drive);
    if (d == nullptr) return kPathNotFound;
    auto& cache = dir_cache();
    std::uint64_t now = ++clock_tick;
    ++lookup_count;

    // The deepest directory on the way that is open already.
    std::size_t depth = count + 1;
    DirRef dir;
    std::string path;
    CachedDir* kept = nullptr;
    while (depth-- > 0) {
        auto it = cache.find(keys.key(depth));
        if (it != cache.end()) {
            dir = it->second.dir;
            if (depth < count || host_path != nullptr) path = it->second.host_path;
            kept = &it->second;
            break;
        }
    }
    if (!dir) {
        depth = 0;
        dir = open_at(AT_FDCWD, d->root.c_str());
        if (!dir) return root_failure(errno);
        path = d->root;
        kept = remember_dir(keys.key(0), dir, path, now);
    }
    // Whatever lies on the way stays in the cache as long as what is used.
    for (std::size_t i = 0; i <= depth; ++i)
        if (auto it = cache.find(keys.key(i)); it != cache.end()) it->second.used = now;

    for (; depth < count; ++depth) {
        const std::string& part = parts[depth];
        std::string name;
        if (!nameable_component(part) || find_entry(*dir, part, name) != Match::kFound) return kPathNotFound;
        DirRef next = open_at(dir->fd(), name.c_str());
        if (!next) {
            int err = errno;
            return (err == ENOENT || err == ENOTDIR || err == ELOOP) ? kPathNotFound : error_from_errno(err);
        }
        if (path.back() != '/') path += '/';
        path += name;
        dir = std::move(next);
        kept = remember_dir(keys.key(depth + 1), dir, path, now);
    }
    out = std::move(dir);
    if (host_path != nullptr) *host_path = std::move(path);
    if (entry != nullptr) *entry = kept;
    return kOk;
}

}  // namespace

int open_dos_dir(int drive, const std::vector<std::string>& parts, std::size_t count, DirRef& out,
                 std::string* host_path) {
    if (RecentDir* r = recent_dir(drive, parts, count)) {
        ++lookup_count;
        r->entry->used = ++clock_tick;
        out = r->entry->dir;
        if (host_path != nullptr) *host_path = r->entry->host_path;
        return kOk;
    }
    PathKeys keys(drive, parts, count);
    CachedDir* entry = nullptr;
    int rc = open_dos_dir_keyed(drive, parts, count, keys, out, host_path, &entry);
    if (rc == kOk && entry != nullptr) note_recent_dir(drive, parts, count, entry);
    return rc;
}

int open_dos_dir_through(int drive, const std::vector<std::string>& parts, ChildSource child, void* context,
                         DirRef& out) {
    out.reset();
    if (parts.empty()) return kPathNotFound;
    PathKeys keys(drive, parts, parts.size());
    DirRef parent;
    std::string path;
    int rc = open_dos_dir_keyed(drive, parts, parts.size() - 1, keys, parent, &path);
    if (rc != kOk) return rc;
    DirRef dir = child(*parent, parts.back(), context);
    if (!dir) return kPathNotFound;
    path.reserve(path.size() + 1 + parts.back().size());
    if (path.back() != '/') path += '/';
    path += parts.back();
    remember_dir(keys.key(parts.size()), dir, std::move(path), ++clock_tick);
    out = std::move(dir);
    return kOk;
}

namespace {

bool same_dir(const OpenDir& dir, const struct stat& st) {
    return dir.dev() == st.st_dev && dir.ino() == st.st_ino;
}

// The kept descriptor for key when it is still the directory st describes
// (st then serves as its stat for this lookup); otherwise one opened anew
// relative to dirfd, kept for key. path, the host path of the directory
// dirfd is open on, becomes that of the one returned, as named now.
// nullptr and errno when it can't be opened.
DirRef confirmed(std::string_view key, const struct stat& st, int dirfd, const char* name,
                 std::string& path, std::uint64_t now) {
    if (dirfd == AT_FDCWD) {
        path = name;
    } else {
        if (path.back() != '/') path += '/';
        path += name;
    }
    auto& cache = dir_cache();
    if (auto it = cache.find(key); it != cache.end()) {
        if (S_ISDIR(st.st_mode) && same_dir(*it->second.dir, st)) {
            it->second.used = now;
            if (it->second.host_path != path) {
                it->second.host_path = path;
                ++cache_generation;
            }
            it->second.dir->note_stat(st);
            return it->second.dir;
        }
        cache.erase(it);
        ++cache_generation;
    }
    DirRef dir = open_at(dirfd, name);
    if (!dir) return nullptr;
    remember_dir(key, dir, path, now);
    return dir;
}

int open_failure(int err) {
    return (err == ENOENT || err == ENOTDIR || err == ELOOP) ? kPathNotFound : error_from_errno(err);
}

}  // namespace

int open_dos_dir_confirmed(int drive, const std::vector<std::string>& parts, std::size_t count, DirRef& out,
                           std::string* host_path) {
    out.reset();
    const Drive* d = host::drive(drive);
    if (d == nullptr) return kPathNotFound;
    std::uint64_t now = ++clock_tick;
    ++lookup_count;
    PathKeys keys(drive, parts, count);

    // The drive's own directory, as its host path names it now (the links
    // above it are the host's business; it is no link itself).
    struct stat st {};
    if (::fstatat(AT_FDCWD, d->root.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == EACCES ? kAccessDenied : kPathNotFound;
    if (!S_ISDIR(st.st_mode)) return kPathNotFound;
    std::string path;
    DirRef dir = confirmed(keys.key(0), st, AT_FDCWD, d->root.c_str(), path, now);
    if (!dir) return root_failure(errno);

    for (std::size_t depth = 0; depth < count; ++depth) {
        const std::string& part = parts[depth];
        std::string name;
        if (!nameable_component(part) || find_entry(*dir, part, name) != Match::kFound) return kPathNotFound;
        if (::fstatat(dir->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return open_failure(errno);
        if (!S_ISDIR(st.st_mode)) return kPathNotFound;  // a link, or no directory
        DirRef next = confirmed(keys.key(depth + 1), st, dir->fd(), name.c_str(), path, now);
        if (!next) return open_failure(errno);
        dir = std::move(next);
    }
    out = std::move(dir);
    if (host_path != nullptr) *host_path = std::move(path);
    return kOk;
}

void forget_directories() {
    invalidate_listings();
    dir_cache().clear();
    ++cache_generation;
    indexes().table.clear();
    indexes().names = 0;
}

void forget_open_directories() {
    dir_cache().clear();
    ++cache_generation;
}

void note_added(const OpenDir& dir, std::string_view name) {
    names_changed_in(dir.dev(), dir.ino());
    Indexes& ix = indexes();
    DirKey key{dir.dev(), dir.ino()};
    auto it = ix.table.find(key);
    // The directory as this lookup saw it before the change, and after.
    const struct stat* seen = dir.current_stat();
    struct timespec before = seen != nullptr ? seen->st_mtim : timespec{};
    const struct stat* now = dir.restat();
    if (it == ix.table.end()) return;
    NameIndex& index = it->second;
    bool current = seen != nullptr && now != nullptr && same_time(index.mtime, before) &&
                   (settled(before) || index.own || index.read_in == lookup_count);
    if (!current) {
        ix.names -= index.count();
        ix.table.erase(it);
        return;
    }
    if (index.added.size() >= std::max<std::size_t>(64, index.offsets.size())) {
        // Read afresh now and then: the cost stays in proportion to the
        // names added.
        std::string pool;
        std::vector<std::string_view> names;
        if (!read_names(dir, pool, names)) {
            ix.names -= index.count();
            ix.table.erase(it);
            return;
        }
        NameIndex fresh = build_index(now->st_mtim, std::move(names));
        fresh.own = true;
        fresh.read_in = lookup_count;
        fresh.used = ++clock_tick;
        keep_index(key, std::move(fresh));
        return;
    }
    index.added.emplace(name);
    ++ix.names;
    index.mtime = now->st_mtim;
    index.own = true;
}

void forget_names(dev_t dev, ino_t ino) {
    names_changed_in(dev, ino);
    Indexes& ix = indexes();
    auto it = ix.table.find(DirKey{dev, ino});
    if (it == ix.table.end()) return;
    ix.names -= it->second.count();
    ix.table.erase(it);
}

void names_removed(const OpenDir& dir, std::string_view name, const struct timespec& seen) {
    names_changed_in(dir.dev(), dir.ino());
    Indexes& ix = indexes();
    auto it = ix.table.find(DirKey{dir.dev(), dir.ino()});
    if (it == ix.table.end()) return;
    NameIndex& index = it->second;
    struct stat now {};
    bool keep = same_time(index.mtime, seen) && ::fstat(dir.fd(), &now) == 0;
    if (keep) {
        auto& offsets = index.offsets;
        auto at = std::lower_bound(offsets.begin(), offsets.end(), name, [&](std::uint32_t o, std::string_view n) {
            return fold_compare(index.pool.data() + o, n) < 0;
        });
        while (at != offsets.end() && fold_compare(index.pool.data() + *at, name) == 0 &&
               std::string_view(index.pool.data() + *at) != name)
            ++at;
        keep = at != offsets.end() && std::string_view(index.pool.data() + *at) == name;
        if (keep) {
            offsets.erase(at);
            --ix.names;
            index.mtime = now.st_mtim;
            index.kept = true;
        }
    }
    if (!keep) {
        ix.names -= index.count();
        ix.table.erase(it);
    }
}

void forget_open_directory(int drive, const std::vector<std::string>& parts, std::size_t count) {
    PathKeys keys(drive, parts, count);
    std::string_view key = keys.key(count);
    auto& cache = dir_cache();
    for (auto it = cache.begin(); it != cache.end();) {
        std::string_view k = it->first;
        bool below = k.size() > key.size() && k.substr(0, key.size()) == key && k[key.size()] == '\\';
        if (k == key || below)
            it = cache.erase(it);
        else
            ++it;
    }
    ++cache_generation;
}

}  // namespace host
