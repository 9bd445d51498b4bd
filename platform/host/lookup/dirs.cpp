#include "platform/host/lookup/dirs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <set>
#include <unordered_map>

#include "platform/host/core/descriptors.h"
#include "platform/host/lookup/drives.h"
#include "platform/host/lookup/paths.h"
#include "platform/host/core/hostio.h"
#include "platform/host/core/names.h"
#include "platform/host/core/nameorder.h"
#include "platform/host/core/changes.h"
#include "platform/host/process/spawn.h"
#include "platform/host/process/system.h"

namespace host {

namespace {

// ---- What is known of a directory's names ---------------------------------

int fold_compare(std::string_view a, std::string_view b);
int fold_compare(const char* a, std::string_view b);

// A name looked for, with its sort key (name_sort_key): most comparisons
// with the names of an index are settled by the keys alone.
struct Probe {
    std::uint64_t key;
    std::string_view name;
    explicit Probe(std::string_view n) : key(name_sort_key(n)), name(n) {}
};

// A name the program has made in a directory, with its key.
struct AddedName {
    std::uint64_t key;
    std::string name;
};

// Orders added names and probes alike.
struct AddedLess {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
        return a.key != b.key ? a.key < b.key : fold_compare(a.name, b.name) < 0;
    }
};

// One name of an index: its key and where it lies in the pool.
struct IndexedName {
    std::uint64_t key;
    std::uint32_t offset;  // into the pool, NUL-terminated there
};

// The names of one directory, sorted without regard to case, so that the
// entries equal to a name are neighbours.
struct NameIndex {
    struct timespec mtime {};
    // Kept up to date through the program's own removals since it was
    // read (names_removed): it serves while mtime holds, settled or not.
    bool kept = false;
    std::string pool;
    std::vector<IndexedName> names;  // in name order
    // Names the program has made in the directory since it was read.
    std::multiset<AddedName, AddedLess> added;
    // Kept up to date through the program's own changes (see note_added):
    // current while the modification time is the one seen after the last
    // of them, settled or not.
    bool own = false;
    unsigned long read_in = 0;  // the lookup that read the directory
    std::uint64_t used = 0;
    std::size_t count() const { return names.size() + added.size(); }
    const char* at(const IndexedName& n) const { return pool.data() + n.offset; }
    // Whether the name n of this index comes before the one looked for.
    bool before(const IndexedName& n, const Probe& p) const {
        return n.key != p.key ? n.key < p.key : fold_compare(at(n), p.name) < 0;
    }
    bool equal(const IndexedName& n, const Probe& p) const {
        return n.key == p.key && fold_compare(at(n), p.name) == 0;
    }
    // The first name that doesn't come before p, and the end of those
    // equal to it.
    std::vector<IndexedName>::const_iterator first_of(const Probe& p) const {
        return std::lower_bound(names.begin(), names.end(), p,
                                [this](const IndexedName& n, const Probe& q) { return before(n, q); });
    }
    std::vector<IndexedName>::const_iterator end_of(std::vector<IndexedName>::const_iterator from,
                                                    const Probe& p) const {
        while (from != names.end() && equal(*from, p)) ++from;
        return from;
    }
    // The name spelled exactly so, or the end.
    std::vector<IndexedName>::const_iterator find(std::string_view name) const {
        Probe p(name);
        for (auto it = first_of(p); it != names.end() && equal(*it, p); ++it)
            if (std::string_view(at(*it)) == name) return it;
        return names.end();
    }
};

constexpr std::size_t kIndexLimit = 256;
constexpr std::size_t kIndexNameLimit = 1u << 20;

struct Indexes {
    using Table = std::unordered_map<DirKey, NameIndex, DirKeyHash>;
    Table table;
    std::size_t names = 0;
    void erase(Table::iterator it) {
        names -= it->second.count();
        table.erase(it);
    }
};

// ---- The way to the directories in use: a walk cursor per drive ----------
//
// A lookup going back to the longest prefix it shares with a cursor
// (dirs.h), a walk opens each directory once, whatever the width of the
// tree, and holds no more descriptors than its depth; with two cursors on
// a drive, a copy's lookups that take turns between its source and its
// destination don't undo each other's way.

struct Level {
    std::string folded;  // the name in its parent, folded; empty at the root
    DirRef dir;
    std::size_t path_length = 0;  // of the cursor's host path, up to here
};

struct Cursor {
    std::vector<Level> levels;  // levels[0] is the drive's own directory
    std::string path;           // the host path of the deepest level
    std::uint64_t used = 0;
    // The parts a lookup last found here, by their serial: levels 1 to
    // known.count are they, while the cursor isn't cut back to them.
    DirParts known;
    void clear() {
        levels.clear();
        path.clear();
        used = 0;
        known = {};
    }
};

constexpr std::size_t kCursorsPerDrive = 2;
struct DriveCursors {
    Cursor cursors[kCursorsPerDrive];
};

// The cursors of all drives. emptied changes whenever they are emptied, so
// that a lookup under way (whose open may have had the kept descriptors
// closed to make room) stops filing what it opens into a cursor that no
// longer holds the way.
struct AllCursors {
    DriveCursors drives[26];
    std::uint64_t emptied = 0;
};

// ---- What the lookups keep ---------------------------------------------------

// The clocks of the lookups: lookups counts them (what was seen during one
// is current for the rest of it), ticks dates each use of a kept way or
// of what is known of a directory's names (the least recently used go
// first).
struct LookupClocks {
    unsigned long lookups = 1;
    std::uint64_t ticks = 0;
};

void empty_all_cursors();

// Everything the lookups keep, for the program's thread alone (the only
// one that looks DOS paths up). Made as the program starts, holding
// nothing yet, so that reaching it costs no test of whether it is made;
// it registers then what lets it go: the cursors when an open finds no
// descriptor to spare, as everything kept, and all of it once a child has
// run, since a child may change any directory. It holds:
// - clocks: lookups only grows; ticks only grows, and every index and
//   cursor holds the tick of its last use;
// - indexes: names is the count of the names of every index in the table
//   (NameIndex::count); filing an index first drops the least recently
//   used ones while the table would hold more than kIndexLimit indexes or
//   kIndexNameLimit names;
// - cursors: each cursor's levels run from its drive's own directory
//   down, each opened from the one before it, and its path is the host
//   path of the last; emptied changes whenever all of them are emptied;
// - buffer: the program's thread's listing buffer (listing_buffer), made
//   at its first use.
struct Lookups {
    LookupClocks clocks;
    Indexes indexes;
    AllCursors cursors;
    std::unique_ptr<char[]> buffer;
    Lookups() {
        on_descriptor_shortage(empty_all_cursors);
        on_child_run({nullptr, forget_directories});
    }
};

Lookups the_lookups;

Lookups& lookups() { return the_lookups; }

}  // namespace

OpenDir::OpenDir(int fd, std::shared_ptr<const void> keep, const struct stat& st)
    : fd_(fd), readable_(true), keep_(std::move(keep)), st_(st), have_st_(true), read_(true) {}

OpenDir::OpenDir(DirRef parent, std::string_view name, const struct stat& st)
    : fd_(-1), readable_(false), parent_(std::move(parent)), name_(name), st_(st), have_st_(true),
      seen_(lookups().clocks.lookups) {}

DirRef OpenDir::described(DirRef parent, std::string_view name, const struct stat& st) {
    return std::make_shared<const OpenDir>(std::move(parent), name, st);
}

const struct stat* OpenDir::current_stat() const {
    if (seen_ != lookups().clocks.lookups) {
        struct stat now {};
        int fd = this->fd();
        if (fd < 0 || ::fstat(fd, &now) != 0) return nullptr;
        st_ = now;
        have_st_ = true;
        seen_ = lookups().clocks.lookups;
    }
    return &st_;
}

const struct stat* OpenDir::restat() const {
    seen_ = 0;
    return current_stat();
}

Status OpenDir::rewind() const {
    if (Status had = usable(); !had) return had;
    if (read_ && ::lseek(fd_, 0, SEEK_SET) != 0) return failure("lseek", errno);
    read_ = true;
    return {};
}

namespace {

// A directory's descriptor, as open_dir_fd gives it.
struct DirFd {
    UniqueFd fd;
    bool readable = false;
};

// O_RDONLY where the directory may be read, O_PATH where it may only be
// searched through (execute permission alone). Where no descriptor is to
// spare, the kept ones are closed and the open tried once more (the
// caller's dirfd stays open: it holds it).
OrErrno<DirFd> open_dir_fd(int dirfd, const char* name) {
    constexpr int kFlags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    bool readable = true;
    OrErrno<UniqueFd> fd = open_retrying("openat", [&] {
        int got = ::openat(dirfd, name, O_RDONLY | kFlags);
        readable = got >= 0;
        if (got < 0 && errno == EACCES) got = ::openat(dirfd, name, O_PATH | kFlags);
        return got;
    });
    if (!fd.ok()) return fd.why();
    return DirFd{fd.take(), readable};
}

// The same as an open directory.
OrErrno<DirRef> open_at(int dirfd, const char* name) {
    OrErrno<DirFd> got = open_dir_fd(dirfd, name);
    if (!got.ok()) return got.why();
    auto dir = std::make_shared<const OpenDir>(got->fd.get(), got->readable);
    got->fd.release();  // the directory's own now
    return DirRef(std::move(dir));
}

}  // namespace

int OpenDir::open_late() const {
    if (!parent_) return -1;  // failed_ says why
    Status parent = parent_->usable();
    OrErrno<DirFd> got = parent ? open_dir_fd(parent_->fd(), name_.c_str()) : OrErrno<DirFd>(parent.why());
    struct stat now {};
    if (got.ok() && ::fstat(got->fd.get(), &now) != 0) got = failure("fstat", errno);
    // Another directory under the name since it was described: not the
    // one the search went by.
    if (got.ok() && (now.st_dev != st_.st_dev || now.st_ino != st_.st_ino)) got = verdict(ENOENT);
    parent_.reset();  // asked for once: it is opened now, or never will be
    if (!got.ok()) {
        failed_ = got.why();
        return -1;
    }
    owned_ = std::move(got->fd);
    fd_ = owned_.get();
    readable_ = got->readable;
    st_ = now;
    seen_ = lookups().clocks.lookups;
    return fd_;
}

namespace {

// Names of one directory mostly share long runs of bytes: those are
// passed over before anything is folded.
int fold_compare(std::string_view a, std::string_view b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] == b[i]) continue;
        auto x = static_cast<unsigned char>(fold(a[i]));
        auto y = static_cast<unsigned char>(fold(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The same for a name of an index's pool, which ends at its NUL there: no
// length is taken first.
int fold_compare(const char* a, std::string_view b) {
    std::size_t i = 0;
    for (; i < b.size(); ++i) {
        char c = a[i];
        if (c == b[i]) continue;
        if (c == '\0') return -1;
        auto x = static_cast<unsigned char>(fold(c));
        auto y = static_cast<unsigned char>(fold(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return a[i] == '\0' ? 0 : 1;
}

// A directory changed within the last two seconds may change again within
// the same tick of its modification time, so what was read of it then
// can't be relied on later.
bool settled(const struct timespec& mtime) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec - mtime.tv_sec >= 2;
}

// Drops the least recently used quarter of the indexes (at least one), so
// that a full table costs a sort now and then rather than a scan at every
// insertion.
void drop_oldest_indexes() {
    Indexes& ix = lookups().indexes;
    std::vector<std::uint64_t> uses;
    uses.reserve(ix.table.size());
    for (const auto& [key, index] : ix.table) uses.push_back(index.used);
    std::size_t n = std::max<std::size_t>(1, uses.size() / 4);
    std::nth_element(uses.begin(), uses.begin() + static_cast<std::ptrdiff_t>(n - 1), uses.end());
    std::uint64_t cut = uses[n - 1];
    for (auto it = ix.table.begin(); it != ix.table.end();) {
        if (it->second.used <= cut)
            ix.erase(it++);
        else
            ++it;
    }
}

// Files index away, keeping within the limits; returns where it lies.
NameIndex& keep_index(const DirKey& key, NameIndex index) {
    Indexes& ix = lookups().indexes;
    if (auto it = ix.table.find(key); it != ix.table.end()) ix.erase(it);
    while (!ix.table.empty() &&
           (ix.table.size() >= kIndexLimit || ix.names + index.count() > kIndexNameLimit))
        drop_oldest_indexes();
    ix.names += index.count();
    return ix.table[key] = std::move(index);
}

// Reads the names of a readable directory (whose modification time is
// mtime) from its start and files their index away: the pool as it was
// read, each name NUL-terminated, and the names sorted by their keys, the
// whole names deciding only between equal keys. nullptr where the host
// refuses the listing.
NameIndex* read_index(const OpenDir& dir, const DirKey& key, const struct timespec& mtime) {
    if (!dir.rewind()) return nullptr;
    NameIndex index;
    index.mtime = mtime;
    std::vector<std::uint32_t> offsets;
    auto each = [&](std::string_view name, unsigned char) {
        offsets.push_back(static_cast<std::uint32_t>(index.pool.size()));
        index.pool.append(name);
        index.pool += '\0';
        return true;
    };
    std::vector<std::string> temporaries;
    if (!read_listing(dir.fd(), listing_buffer(), kListingBufferSize, each, &temporaries)) return nullptr;
    remove_stale_temporaries(dir, temporaries);
    index.names.reserve(offsets.size());
    for (std::uint32_t offset : offsets)
        index.names.push_back(IndexedName{name_sort_key(index.pool.data() + offset), offset});
    const char* base = index.pool.data();
    std::sort(index.names.begin(), index.names.end(), [base](const IndexedName& a, const IndexedName& b) {
        return a.key != b.key ? a.key < b.key : fold_compare(base + a.offset, base + b.offset) < 0;
    });
    NameIndex& kept = keep_index(key, std::move(index));
    kept.used = ++lookups().clocks.ticks;
    kept.read_in = lookups().clocks.lookups;
    return &kept;
}

// What is known of dir's names, read now when what was known is stale;
// nullptr when the directory can't be read.
const NameIndex* index_of(const OpenDir& dir) {
    if (!dir.readable()) return nullptr;
    DirKey key{dir.dev(), dir.ino()};
    Indexes& ix = lookups().indexes;
    auto it = ix.table.find(key);
    const struct stat* current = dir.current_stat();
    if (current == nullptr) return nullptr;
    const struct stat& st = *current;
    if (it != ix.table.end() && same_time(it->second.mtime, st.st_mtim) &&
        (it->second.kept || it->second.own || settled(st.st_mtim))) {
        it->second.used = ++lookups().clocks.ticks;
        return &it->second;
    }
    return read_index(dir, key, st.st_mtim);
}

// A drive's own directory that can't be opened: missing but where the host
// refuses it, or has no descriptor to spare.
Failure root_failure(int err) {
    if (err == EACCES) return verdict(EACCES);
    return out_of_descriptors(err) ? verdict(EMFILE) : verdict(ENOTDIR);
}

bool has_letters(std::string_view name) {
    for (char c : name)
        if (fold(c) != c || (c >= 'A' && c <= 'Z')) return true;
    return false;
}

DriveCursors& cursors_of(int drive) { return lookups().cursors.drives[static_cast<std::size_t>(drive) % 26]; }

void empty_all_cursors() {
    AllCursors& all = lookups().cursors;
    for (DriveCursors& drive : all.drives)
        for (Cursor& c : drive.cursors) c.clear();
    ++all.emptied;
}

bool folded_equal(std::string_view folded, std::string_view name) {
    if (folded.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (folded[i] != fold(name[i])) return false;
    return true;
}

std::string folded_name(std::string_view name) {
    std::string out(name);
    for (char& c : out) c = fold(c);
    return out;
}

// How many of the first count parts the cursor has open already, below
// its root; -1 when it has not even the root.
long shared_levels(const Cursor& c, const std::vector<std::string>& parts, std::size_t count) {
    if (c.levels.empty()) return -1;
    std::size_t k = 0;
    while (k < count && k + 1 < c.levels.size() && folded_equal(c.levels[k + 1].folded, parts[k])) ++k;
    return static_cast<long>(k);
}

// The cursor of the drive that a lookup of the first count parts goes
// by: the one that shares the longest prefix with it, and among equals
// the one used least recently (an unused one first), so that two ways
// that take turns each keep their own. shared gets the levels it shares.
Cursor& cursor_for(int drive, const std::vector<std::string>& parts, std::size_t count, DirParts known,
                   long& shared) {
    DriveCursors& all = cursors_of(drive);
    Cursor* best = nullptr;
    long best_shared = -2;
    bool knowable = known.serial != 0 && known.count == count;
    for (Cursor& c : all.cursors) {
        long k = knowable && c.known.serial == known.serial ? static_cast<long>(count) : shared_levels(c, parts, count);
        if (k == static_cast<long>(count)) {  // all there: nothing to open
            shared = k;
            return c;
        }
        // An empty cursor can borrow the root from another.
        long reach = std::max<long>(k, 0);
        if (reach > best_shared || (reach == best_shared && c.used < best->used)) {
            best = &c;
            best_shared = reach;
        }
    }
    shared = shared_levels(*best, parts, count);
    return *best;
}

// Cuts the cursor back to its first keep levels.
void cut_back(Cursor& c, std::size_t keep) {
    if (keep >= c.levels.size()) return;
    if (keep <= c.known.count) c.known = {};
    c.levels.resize(keep);
    c.path.resize(keep == 0 ? 0 : c.levels.back().path_length);
}

void push_level(Cursor& c, std::string_view name, DirRef dir) {
    append_component(c.path, name);
    c.levels.push_back(Level{folded_name(name), std::move(dir), c.path.size()});
}
}  // namespace

char* listing_buffer() {
    Lookups& l = lookups();
    if (!l.buffer) l.buffer.reset(new char[kListingBufferSize]);  // not zeroed: getdents fills it
    return l.buffer.get();
}

bool nameable_component(std::string_view part) {
    return !part.empty() && part != "." && part != ".." && !is_foreign_name(part);
}

void remove_stale_temporaries(const OpenDir& dir, const std::vector<std::string>& temporaries) {
    bool removed = false;
    for (const std::string& name : temporaries) {
        long pid = parse_temporary_name(name);
        if (process_runs(static_cast<int>(pid))) continue;
        struct stat st {};
        if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        removed |= ::unlinkat(dir.fd(), name.c_str(), 0) == 0;
    }
    // No listing held the names removed, but the directory's own times
    // have changed with them.
    if (removed) name_removed_in(dir.dev(), dir.ino());
}

Match find_entry(const OpenDir& dir, std::string_view name, std::string& found) {
    found.clear();
    if (name.empty() || name.find('/') != std::string_view::npos || is_temporary_name(name)) return Match::kMissing;
    if (const NameIndex* index = has_letters(name) ? index_of(dir) : nullptr) {
        Probe probe(name);
        auto first = index->first_of(probe);
        auto last = index->end_of(first, probe);
        auto [from, to] = index->added.equal_range(probe);
        auto matches = (last - first) + std::distance(from, to);
        if (matches > 1) return Match::kClash;
        if (matches == 0) return Match::kMissing;
        found = last != first ? std::string_view(index->at(*first)) : std::string_view(from->name);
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

Failure open_failure(const Failure& f) {
    return (f.err == ENOENT || f.err == ENOTDIR || f.err == ELOOP) ? verdict(ENOTDIR) : f;
}

// Whether a kept directory leads nowhere: it can't be opened as it was
// described, or (look: its stat is taken) another program removed it.
bool leads_nowhere(const OpenDir& dir, bool look) {
    if (!dir.usable()) return true;
    if (!look) return false;
    const struct stat* st = dir.current_stat();
    return st != nullptr && st->st_nlink == 0;
}

// Opens the directory of the first count parts through the drive's
// cursors; cursor, when asked for, gets the one that holds it (nullptr
// where the cursors were emptied meanwhile to make room for descriptors:
// the directory is then not kept).
OrErrno<DirRef> open_through_cursor(int drive, const std::vector<std::string>& parts, std::size_t count,
                                    std::string* host_path, Cursor** holder, bool look_again, DirParts known) {
    if (holder != nullptr) *holder = nullptr;
    const Drive* d = host::drive(drive);
    if (d == nullptr) return verdict(ENOTDIR);
    ++lookups().clocks.lookups;
    long shared = 0;
    if (known.count != count) known = {};
    Cursor& c = cursor_for(drive, parts, count, known, shared);
    c.used = ++lookups().clocks.ticks;
    // A kept directory that another program has removed leads nowhere,
    // nor does one opened only when needed that can't be had as it was
    // described: the way goes back to its parent, which the lookup looks
    // in again. (The stat is the one the lookup of the next name takes
    // anyway; a lookup that only hands the directory on takes none.)
    while (shared > 0 && leads_nowhere(*c.levels[static_cast<std::size_t>(shared)].dir, look_again)) {
        cut_back(c, static_cast<std::size_t>(shared));
        --shared;
    }
    if (shared == static_cast<long>(count)) {
        // Served as it stands; the levels below stay for the next lookup.
        const Level& level = c.levels[count];
        if (host_path != nullptr) host_path->assign(c.path, 0, level.path_length);
        if (holder != nullptr) *holder = &c;
        if (known.serial != 0) c.known = known;
        return level.dir;
    }
    std::uint64_t epoch = lookups().cursors.emptied;
    if (shared < 0) {
        c.clear();
        c.used = lookups().clocks.ticks;
        DirRef root;
        for (const Cursor& other : cursors_of(drive).cursors)
            if (&other != &c && !other.levels.empty()) root = other.levels[0].dir;
        if (!root) {
            OrErrno<DirRef> opened = open_at(AT_FDCWD, d->root.c_str());
            if (!opened.ok()) return root_failure(opened.error());
            root = opened.take();
        }
        c.path = d->root;
        c.levels.push_back(Level{std::string(), std::move(root), c.path.size()});
        epoch = lookups().cursors.emptied;  // what the root's open emptied is behind it
        shared = 0;
    } else {
        cut_back(c, static_cast<std::size_t>(shared) + 1);
    }

    DirRef dir = c.levels.back().dir;
    std::string path = c.path;
    bool keeping = true;
    for (auto depth = static_cast<std::size_t>(shared); depth < count; ++depth) {
        const std::string& part = parts[depth];
        std::string name;
        if (!nameable_component(part) || find_entry(*dir, part, name) != Match::kFound) return verdict(ENOTDIR);
        OrErrno<DirRef> opened = open_at(dir->fd(), name.c_str());
        if (!opened.ok()) return open_failure(opened.why());
        DirRef next = opened.take();
        append_component(path, name);
        keeping = keeping && epoch == lookups().cursors.emptied;
        if (keeping) push_level(c, name, next);
        dir = std::move(next);
    }
    if (host_path != nullptr) *host_path = std::move(path);
    if (holder != nullptr && keeping) *holder = &c;
    if (keeping && known.serial != 0) c.known = known;
    return dir;
}

}  // namespace

OrErrno<DirRef> open_dos_dir(int drive, const std::vector<std::string>& parts, std::size_t count,
                             std::string* host_path, DirParts known) {
    return open_through_cursor(drive, parts, count, host_path, nullptr, true, known);
}

OrErrno<DirRef> open_kept_dos_dir(int drive, const std::vector<std::string>& parts, std::size_t count,
                                  DirParts known) {
    return open_through_cursor(drive, parts, count, nullptr, nullptr, false, known);
}

OrErrno<DirRef> open_dos_dir_through(int drive, const std::vector<std::string>& parts, ChildSource child,
                                     void* context, DirParts known) {
    if (parts.empty()) return verdict(ENOTDIR);
    Cursor* c = nullptr;
    OrErrno<DirRef> parent = open_through_cursor(drive, parts, parts.size() - 1, nullptr, &c, false, {});
    if (!parent.ok()) return parent;
    DirRef dir = child(*parent, parts.back(), context);
    if (!dir) return verdict(ENOTDIR);
    // Kept as the next level, where the cursor still ends at the parent.
    if (c != nullptr && c->levels.size() == parts.size() && c->levels.back().dir == *parent) {
        push_level(*c, parts.back(), dir);
        if (known.serial != 0 && known.count == parts.size()) c->known = known;
    }
    return dir;
}

void forget_directories() {
    invalidate_listings();
    empty_all_cursors();
    lookups().indexes.table.clear();
    lookups().indexes.names = 0;
}

void note_added(const OpenDir& dir, std::string_view name) {
    names_changed_in(dir.dev(), dir.ino());
    Indexes& ix = lookups().indexes;
    DirKey key{dir.dev(), dir.ino()};
    auto it = ix.table.find(key);
    // The directory as this lookup saw it before the change, and after.
    const struct stat* seen = dir.current_stat();
    struct timespec before = seen != nullptr ? seen->st_mtim : timespec{};
    const struct stat* now = dir.restat();
    if (it == ix.table.end()) return;
    NameIndex& index = it->second;
    bool current = seen != nullptr && now != nullptr && same_time(index.mtime, before) &&
                   (index.own || index.read_in == lookups().clocks.lookups || settled(before));
    if (!current) {
        ix.erase(it);
        return;
    }
    if (index.added.size() >= std::max<std::size_t>(64, index.names.size())) {
        // Read afresh now and then: the cost stays in proportion to the
        // names added.
        if (NameIndex* fresh = read_index(dir, key, now->st_mtim))
            fresh->own = true;
        else
            ix.erase(it);
        return;
    }
    index.added.insert(AddedName{name_sort_key(name), std::string(name)});
    ++ix.names;
    index.mtime = now->st_mtim;
    index.own = true;
}

void forget_names(dev_t dev, ino_t ino) {
    names_changed_in(dev, ino);
    Indexes& ix = lookups().indexes;
    auto it = ix.table.find(DirKey{dev, ino});
    if (it != ix.table.end()) ix.erase(it);
}

void names_removed(const OpenDir& dir, std::string_view name, const struct timespec& seen) {
    name_removed_in(dir.dev(), dir.ino());
    Indexes& ix = lookups().indexes;
    auto it = ix.table.find(DirKey{dir.dev(), dir.ino()});
    if (it == ix.table.end()) return;
    NameIndex& index = it->second;
    struct stat now {};
    auto at = same_time(index.mtime, seen) && ::fstat(dir.fd(), &now) == 0 ? index.find(name) : index.names.end();
    if (at == index.names.end()) return ix.erase(it);
    index.names.erase(at);
    --ix.names;
    index.mtime = now.st_mtim;
    index.kept = true;
}

bool still_named_after_removals(const OpenDir& dir, std::string_view name) {
    Indexes& ix = lookups().indexes;
    auto it = ix.table.find(DirKey{dir.dev(), dir.ino()});
    if (it == ix.table.end() || !it->second.kept) return false;
    return it->second.find(name) != it->second.names.end();
}

void forget_open_directory(dev_t dev, ino_t ino) {
    for (int d = 0; d < 26; ++d) {
        for (Cursor& c : cursors_of(d).cursors) {
            for (std::size_t i = 1; i < c.levels.size(); ++i) {
                const OpenDir& dir = *c.levels[i].dir;
                if (dir.dev() == dev && dir.ino() == ino) {
                    cut_back(c, i);
                    break;
                }
            }
        }
    }
}

}  // namespace host
