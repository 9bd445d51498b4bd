#include "platform/host/searches/listings.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "platform/host/core/changes.h"
#include "platform/host/core/descriptors.h"
#include "platform/host/core/dirkey.h"
#include "platform/host/core/hostio.h"
#include "platform/host/core/nameorder.h"
#include "platform/host/core/names.h"
#include "platform/host/process/messages.h"
#include "platform/host/process/system.h"
#include "platform/host/process/threads.h"
#include "platform/host/searches/readahead.h"

namespace host {

namespace {

constexpr unsigned kDefaultBudgetMib = 64;
constexpr unsigned kMostBudgetMib = 4096;

// One listing kept, of the directory name in the parent its group is of.
struct Kept {
    std::string name;
    std::shared_ptr<const PreparedListing> listing;  // nullptr once let go
    std::size_t bytes;
};

// The listings kept of one directory's subdirectories, in the byte order
// of their names: the build keeps them one after another in name order,
// and the walk takes them one after another, in the reverse order, so the
// group found last mostly serves the next search too, and the last entry
// is mostly the one wanted or the place for the one to keep.
struct Group {
    std::vector<Kept> kept;
    std::size_t live = 0;  // entries that hold a listing
};

// Where the looks ahead of the walk have got to (see LookAhead).
struct LookFrame {
    std::shared_ptr<LookDir> dir;  // the directory its kept subdirectories are looked at from
    DirKey key;                    // of its group
    std::string last;              // the subdirectory looked at last: the next comes before it in name order
    bool begun;                    // false: none yet, the next is the last in name order
};

// The looks ahead of the walk, in the walk's order: a directory's
// subdirectories in the reverse of their name order, each followed by
// what lies below it; a frame per directory on the way from where they
// began. They begin (again) where the walk takes a listing they have not
// asked for, which the first search of a walk does, and keep at most the
// read-ahead's window asked for ahead of the walk.
struct LookAhead {
    std::vector<LookFrame> frames;
    std::uint64_t round = 1;  // listings asked for in another round don't count
    std::size_t ahead = 0;    // asked for and not yet taken
    LookBatch batch;
};

// The listings kept, for the program's thread alone (the only one that
// keeps and takes them), made at the first use and never destroyed: it
// outlives whatever is kept, as the read-ahead does.
// - groups: by the identity of the parent, each group's entries in the
//   byte order of their names, live of them holding a listing, and a
//   group with none is erased;
// - last: the group of last_key, found last, or nullptr (the table's
//   nodes stay where they are);
// - counts.bytes: what every listing kept and every group cost, never
//   more than budget;
// - registered: the release of what is kept is registered with the
//   changes (keep_listings_with);
// - look: the looks ahead of the walk, at most the read-ahead's window
//   asked for and not taken;
// - setting_error: what kept_setting_error says, empty when
//   RAMIX_KEEP_MIB is sound; read with the budget, once.
struct Store {
    std::unordered_map<DirKey, Group, DirKeyHash> groups;
    DirKey last_key{};
    Group* last = nullptr;
    std::size_t budget = 0;
    KeptCounts counts;
    bool registered = false;
    LookAhead look;
    std::string setting_error;
    Store() {
        const char* env = std::getenv("RAMIX_KEEP_MIB");
        unsigned mib = kDefaultBudgetMib;
        if (env != nullptr && !decimal_setting(env, kMostBudgetMib, mib)) {
            mib = 0;  // nothing is kept with a setting at fault
            setting_error = "RAMIX_KEEP_MIB: \"" + shown(env) + "\" is not a number from 0 to " +
                            std::to_string(kMostBudgetMib);
        }
        budget = std::size_t{mib} << 20;
    }
};

Store& store() {
    static auto* s = new Store;
    return *s;
}

// What the allocator takes for a block of n bytes: its header, rounded up
// to its alignment, and never less than its smallest block.
constexpr std::size_t allocated(std::size_t n) {
    constexpr std::size_t kHeader = sizeof(std::size_t);
    constexpr std::size_t kAlign = 2 * sizeof(void*);
    constexpr std::size_t kSmallest = 4 * sizeof(void*);
    return std::max(kSmallest, (n + kHeader + kAlign - 1) / kAlign * kAlign);
}

// What a group costs beside its entries: its record (node, key, hash)
// and the bucket that finds it.
constexpr std::size_t kGroupCost =
    allocated(sizeof(void*) + sizeof(DirKey) + sizeof(Group) + sizeof(std::size_t)) + 2 * sizeof(void*);

// All that keeping listing costs, as the allocator hands it out: the
// listing itself, its room, and its entry in its group (twice over: the
// group's room grows by doubling, and holds entries let go until it is
// packed). A string of up to 15 characters holds them within itself.
std::size_t cost_of(const PreparedListing& l, std::string_view name) {
    constexpr std::size_t kSharedBlock = 2 * sizeof(long);
    std::size_t cost = allocated(sizeof(PreparedListing) + kSharedBlock) + 2 * sizeof(Kept);
    if (l.pool.capacity() > 15) cost += allocated(l.pool.capacity() + 1);
    if (l.entries.capacity() > 0) cost += allocated(l.entries.capacity() * sizeof(DescribedEntry));
    if (l.temporaries.capacity() > 0) cost += allocated(l.temporaries.capacity() * sizeof(std::string));
    if (name.size() > 15) cost += allocated(name.size() + 1);
    return cost;
}

// A listing kept since the build has long left the caches, and waiting
// for it, line by line, is most of what serving it costs: the processor
// is asked for what the walk will read before it reads it. For the
// listing the walk will most likely take next (the last of its group: the
// walk takes them in reverse name order), the record itself, whose stat
// the next search compares, and the count of its owners just before it;
// for the listing taken now, whose record is at hand by then, its
// entries and names.
void prefetch_record(const PreparedListing* l) {
    const auto* at = reinterpret_cast<const char*>(l);
    __builtin_prefetch(at - 16);
    for (std::size_t line = 0; line < sizeof(PreparedListing); line += 64) __builtin_prefetch(at + line);
}

void prefetch_entries(const PreparedListing& l) {
    const auto* entries = reinterpret_cast<const char*>(l.entries.data());
    std::size_t bytes = std::min<std::size_t>(l.entries.size() * sizeof(DescribedEntry), 4096);
    for (std::size_t at = 0; at < bytes; at += 64) __builtin_prefetch(entries + at);
    __builtin_prefetch(l.pool.data());
}

Group* group_of(Store& s, const DirKey& key) {
    if (s.last != nullptr && s.last_key == key) return s.last;
    auto it = s.groups.find(key);
    if (it == s.groups.end()) return nullptr;
    s.last_key = key;
    s.last = &it->second;
    return s.last;
}

// Where name is, or goes, in a group.
std::vector<Kept>::iterator place_in(Group& g, std::string_view name) {
    if (!g.kept.empty() && g.kept.back().name == name) return g.kept.end() - 1;
    if (g.kept.empty() || std::string_view(g.kept.back().name) < name) return g.kept.end();
    return std::lower_bound(g.kept.begin(), g.kept.end(), name,
                            [](const Kept& k, std::string_view n) { return std::string_view(k.name) < n; });
}

Kept* find_kept(Group& g, std::string_view name) {
    auto it = place_in(g, name);
    return it != g.kept.end() && it->name == name && it->listing ? &*it : nullptr;
}

void drop_group(Store& s, const DirKey& key) {
    if (auto it = s.groups.find(key); it != s.groups.end()) {
        if (s.last == &it->second) s.last = nullptr;
        s.groups.erase(it);
        s.counts.bytes -= kGroupCost;
    }
}

// Lets go of one listing kept; the group goes with its last one, and is
// packed once it holds more let go than kept.
void erase(Store& s, const DirKey& key, Group& g, Kept& k) {
    s.counts.bytes -= k.bytes;
    k.listing.reset();
    if (--g.live == 0) return drop_group(s, key);
    while (!g.kept.back().listing) g.kept.pop_back();
    if (g.live * 2 < g.kept.size()) std::erase_if(g.kept, [](const Kept& e) { return !e.listing; });
}

// Whether st, just taken, describes the directory the listing was read
// of, as it was then.
bool unchanged(const struct stat& now, const PreparedListing& l) {
    return S_ISDIR(now.st_mode) && now.st_dev == l.self.st_dev && now.st_ino == l.self.st_ino &&
           same_time(now.st_mtim, l.self.st_mtim) && same_time(now.st_ctim, l.self.st_ctim);
}

}  // namespace

// A directory the workers look from: one the walk holds open, or one they
// open themselves (O_PATH, from its parent's, without following a link)
// the first time a look needs it, and close when no look does.
struct LookDir {
    std::shared_ptr<LookDir> parent;
    std::string name;
    DirRef held;     // the walk's own, open as given
    int given = -1;  // its descriptor
    std::once_flag once;
    UniqueFd owned;

    int fd() {
        if (given >= 0) return given;
        std::call_once(once, [this] {
            int from = parent ? parent->fd() : -1;
            if (from >= 0) owned.reset(::openat(from, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        });
        return owned.get();
    }
};

void make_looks(LookBatch& batch) {
    for (Look& look : batch) {
        LookedAt& at = look.listing->looked;
        at.at = changes_made();  // before the look: a change told later is one it may have missed
        int from = look.from->fd();
        bool seen = from >= 0 && ::fstatat(from, look.name.c_str(), &at.seen, AT_SYMLINK_NOFOLLOW) == 0;
        at.state.store(seen ? LookedAt::kSeen : LookedAt::kUnseen, std::memory_order_release);
    }
}

namespace {

// Whether a look asked for in this round, and made, may stand for one now
// of the directory in parent: the program has changed nothing there since.
bool look_holds(const Store& s, const LookedAt& at, int state, const OpenDir& parent) {
    return state == LookedAt::kSeen && at.round == s.look.round &&
           (at.at == changes_made() || !changed_since(parent.dev(), parent.ino(), at.at, false));
}

// Ends the looks: what they asked for and were not taken by the walk
// yet is no longer compared, and they begin again where the walk next
// takes a listing.
void end_looks(LookAhead& la) {
    la.frames.clear();
    ++la.round;
    la.ahead = 0;
}

void hand_looks(LookAhead& la) {
    if (!look_ahead(la.batch)) la.batch.clear();  // not made: the walk looks for itself
}

// The looks go on below the directory name in from, whose identity is
// below, where listings of its subdirectories are kept.
void look_below(Store& s, std::shared_ptr<LookDir> from, const std::string& name, const DirKey& below) {
    if (group_of(s, below) == nullptr) return;
    auto dir = std::make_shared<LookDir>();
    dir->parent = std::move(from);
    dir->name = name;
    s.look.frames.push_back(LookFrame{std::move(dir), below, std::string(), false});
}

// Asks for looks further ahead, in batches of half the window, while
// fewer than the window's are asked for and not yet taken. Waking a
// worker costs the walk about as much as a look: it wakes one per batch.
void look_further(Store& s) {
    LookAhead& la = s.look;
    const std::size_t window = read_ahead_window();
    const std::size_t batch = std::max<std::size_t>(window / 2, 1);
    if (la.frames.empty() || la.ahead + batch > window) return;
    while (la.ahead < window && !la.frames.empty()) {
        LookFrame& f = la.frames.back();
        Group* g = group_of(s, f.key);
        // The next in the walk's order: the one before the last in name order.
        std::size_t at = 0;
        if (g != nullptr) {
            at = f.begun ? static_cast<std::size_t>(place_in(*g, f.last) - g->kept.begin()) : g->kept.size();
            while (at > 0 && !g->kept[at - 1].listing) --at;
        }
        if (at == 0) {
            la.frames.pop_back();
            continue;
        }
        const Kept& k = g->kept[at - 1];
        f.last = k.name;
        f.begun = true;
        // One asked for in an earlier round is asked again once its look is
        // made; not while a worker may be at it still. Either way it counts
        // in the window.
        LookedAt& looked = k.listing->looked;
        std::shared_ptr<LookDir> from = f.dir;
        const std::string name = k.name;
        DirKey below{k.listing->self.st_dev, k.listing->self.st_ino};
        if (looked.state.load(std::memory_order_acquire) != LookedAt::kAsked) {
            looked.round = la.round;
            looked.state.store(LookedAt::kAsked, std::memory_order_relaxed);
            la.batch.push_back(Look{from, name, k.listing});
        }
        ++la.ahead;
        look_below(s, std::move(from), name, below);
        if (la.batch.size() >= batch) hand_looks(la);
    }
    if (!la.batch.empty()) hand_looks(la);
}

// Begins the looks again where the walk took a listing they had not asked
// for, k's, in parent (open).
void look_from(Store& s, const DirRef& parent, const Kept& k) {
    LookAhead& la = s.look;
    end_looks(la);
    if (worker_threads() == 0 || read_ahead_window() == 0 || parent->fd() < 0) return;
    auto from = std::make_shared<LookDir>();
    from->held = parent;
    from->given = parent->fd();
    // After this directory and what lies below it, its siblings before it
    // in name order.
    la.frames.push_back(LookFrame{from, DirKey{parent->dev(), parent->ino()}, k.name, true});
    look_below(s, std::move(from), k.name, DirKey{k.listing->self.st_dev, k.listing->self.st_ino});
}

}  // namespace

bool listing_current(const PreparedListing& l, bool directories) {
    if (l.begun == changes_made()) return true;
    if (directories && names_changed_since(l.begun)) return false;
    return !changed_since(l.self.st_dev, l.self.st_ino, l.begun, false);
}

namespace {

// Entries a thread describes at least, when a listing's are shared out:
// fewer would not pay for starting it.
constexpr std::size_t kEntriesPerHelper = 2048;

void describe_range(int fd, PreparedListing& out, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
        DescribedEntry& d = out.entries[i];
        const char* name = out.pool.data() + d.offset;
        if (stat_entry(fd, name, d.st)) {
            d.present = true;
            d.attributes = entry_attributes(fd, name, std::string_view(name, d.length), d.st);
            d.figures = figures_of(d.st, fd);
        }
    }
}

// Describes every entry of out, named and placed already. A large listing
// is shared out, in runs of neighbouring entries, between this thread and
// up to helpers more started for it, all of them done before it returns.
// Where a thread can't be started, this one describes its part.
void describe_entries(int fd, PreparedListing& out, unsigned helpers) {
    std::size_t n = out.entries.size();
    std::size_t parts = std::min<std::size_t>(std::size_t{helpers} + 1, n / kEntriesPerHelper);
    if (parts <= 1) {
        describe_range(fd, out, 0, n);
        return;
    }
    std::vector<std::thread> started;
    started.reserve(parts - 1);
    std::size_t each = (n + parts - 1) / parts;  // this thread's part is the first
    for (std::size_t begin = each; begin < n; begin += each) {
        std::size_t end = std::min(n, begin + each);
        try {
            started.emplace_back(describe_range, fd, std::ref(out), begin, end);
        } catch (const std::system_error&) {
            describe_range(fd, out, begin, end);
        }
    }
    describe_range(fd, out, 0, std::min(n, each));
    for (std::thread& t : started) t.join();
}

// An entry of a listing as read, before it is described.
struct RawEntry {
    std::uint32_t offset;
    std::uint16_t length;
    std::uint8_t known;
    bool clash;
};

// The room a thread describes listings in, one owner per thread, kept
// from one directory to the next (the read-ahead's workers describe one
// directory after another): the buffer the listing is read into, of
// kListingBufferSize bytes, not zeroed (getdents fills it); the entries
// as read; and their names, each NUL-terminated at its entry's offset,
// gathered here so that the listing takes them in one block of their
// size, with no growing by steps and no room left over in what is kept.
// Entries and names are emptied at each use; the names give back the
// room of a very large directory.
struct DescribeRoom {
    const std::unique_ptr<char[]> buffer{new char[kListingBufferSize]};
    std::vector<RawEntry> raw;
    std::string names;
};

DescribeRoom& describe_room() {
    thread_local DescribeRoom room;
    return room;
}

}  // namespace

bool describe_listing(int fd, std::size_t most, PreparedListing& out, unsigned helpers) {
    DescribeRoom& room = describe_room();
    std::vector<RawEntry>& raw = room.raw;
    std::string& names = room.names;
    raw.clear();
    names.clear();
    out.temporaries.clear();
    bool whole = true;
    char* buffer = room.buffer.get();
    Status read = read_listing(fd, buffer, kListingBufferSize, [&](std::string_view name, unsigned char type) {
        if (name.size() > 0xFFFF) return true;
        if (raw.size() >= most) return whole = false;
        unsigned known = listing_type_bits(type);
        if (is_foreign_name(name)) known |= kSystem;
        raw.push_back({static_cast<std::uint32_t>(names.size()), static_cast<std::uint16_t>(name.size()),
                       static_cast<std::uint8_t>(known), false});
        names.append(name);
        names += '\0';
        return true;
    }, &out.temporaries);
    if (!read || !whole) return false;
    out.pool.assign(names);
    if (names.capacity() > kListingBufferSize) std::string().swap(names);  // a very large directory's room goes
    // In the order a search lists them, so that the search need not sort.
    sort_by_name_marking_clashes(
        raw, [&out](const RawEntry& r) { return std::string_view(out.pool.data() + r.offset, r.length); },
        [](RawEntry& r) {
            r.known |= kSystem;
            r.clash = true;
        });
    out.entries.reserve(raw.size());
    for (const RawEntry& r : raw)
        out.entries.push_back(DescribedEntry{r.offset, r.length, r.known, false, 0, r.clash, {}, {}});
    describe_entries(fd, out, helpers);
    return true;
}

std::size_t kept_listing_room() {
    const Store& s = store();
    if (s.counts.bytes + kGroupCost >= s.budget) return 0;
    // An entry costs its record and its name (a short one, with its NUL).
    constexpr std::size_t kEntryCost = sizeof(DescribedEntry) + 16;
    return (s.budget - s.counts.bytes - kGroupCost) / kEntryCost;
}

void keep_listing(const OpenDir& parent, std::string_view name, std::shared_ptr<const PreparedListing> listing) {
    Store& s = store();
    if (!s.registered) {
        s.registered = true;
        // Nothing kept holds a descriptor; the looks ahead of the walk do,
        // and a release ends them (the walk then looks for itself).
        keep_listings_with(ListingKeeper{drop_kept_listings, [] { end_looks(store().look); }});
    }
    DirKey key{parent.dev(), parent.ino()};
    Group* g = group_of(s, key);
    if (g != nullptr)
        if (Kept* old = find_kept(*g, name)) {
            bool last = g->live == 1;
            erase(s, key, *g, *old);
            if (last) g = nullptr;
        }
    std::size_t bytes = cost_of(*listing, name);
    if (s.counts.bytes + bytes + (g == nullptr ? kGroupCost : 0) > s.budget) {
        ++s.counts.over;
        return;
    }
    try {
        if (g == nullptr) {
            g = &s.groups[key];
            s.counts.bytes += kGroupCost;
        }
        auto at = place_in(*g, name);
        if (at != g->kept.end() && at->name == name)
            *at = Kept{std::string(name), std::move(listing), bytes};  // one let go, under that name
        else
            g->kept.insert(at, Kept{std::string(name), std::move(listing), bytes});
    } catch (const std::bad_alloc&) {
        if (g != nullptr && g->live == 0) drop_group(s, key);
        return;  // not kept: read again
    }
    ++g->live;
    s.counts.bytes += bytes;
    ++s.counts.kept;
}

bool listings_kept() { return !store().groups.empty(); }

bool listing_kept(const OpenDir& parent, std::string_view name) {
    Store& s = store();
    if (s.groups.empty()) return false;
    Group* g = group_of(s, DirKey{parent.dev(), parent.ino()});
    return g != nullptr && find_kept(*g, name) != nullptr;
}

std::shared_ptr<const PreparedListing> take_kept_listing(const DirRef& parent, std::string_view name, bool walk,
                                                         DirRef& dir) {
    Store& s = store();
    if (s.groups.empty()) return nullptr;
    DirKey key{parent->dev(), parent->ino()};
    Group* g = group_of(s, key);
    Kept* k = g != nullptr ? find_kept(*g, name) : nullptr;
    if (k == nullptr) return nullptr;
    std::shared_ptr<const PreparedListing> listing = k->listing;
    // One look at the entry tells whether it is the directory listed, as
    // it was; it is opened only if something asks for its descriptor. A
    // worker may have made that look already, ahead of the walk.
    const LookedAt& looked = listing->looked;
    const int state = looked.state.load(std::memory_order_acquire);
    const bool asked = state != LookedAt::kNotAsked && looked.round == s.look.round;
    if (walk && asked && s.look.ahead > 0) --s.look.ahead;
    struct stat now {};
    bool seen = false;
    if (listing_current(*listing, false)) {
        if (walk && asked && look_holds(s, looked, state, *parent)) {
            now = looked.seen;
            seen = true;
            ++s.counts.looked;
        } else {
            seen = ::fstatat(parent->fd(), k->name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
        }
    }
    if (walk && !asked && seen) look_from(s, parent, *k);
    DirRef opened = seen && unchanged(now, *listing) ? OpenDir::described(parent, k->name, now) : nullptr;
    if (!opened) {
        ++s.counts.stale;
        erase(s, key, *g, *k);
        return nullptr;
    }
    prefetch_entries(*listing);
    if (walk) {
        bool more = g->live > 1;  // the group goes with its last listing
        erase(s, key, *g, *k);
        if (more) prefetch_record(g->kept.back().listing.get());
        look_further(s);
    }
    ++s.counts.served;
    dir = std::move(opened);
    return listing;
}

void drop_kept_listings() {
    Store& s = store();
    end_looks(s.look);
    s.groups.clear();
    s.last = nullptr;
    s.counts.bytes = 0;
}

const KeptCounts& kept_counts() { return store().counts; }

const char* kept_setting_error() {
    const std::string& error = store().setting_error;
    return error.empty() ? nullptr : error.c_str();
}

void set_kept_budget(std::size_t bytes) {
    Store& s = store();
    s.budget = bytes;
    while (!s.groups.empty() && s.counts.bytes > s.budget) {
        auto& [key, g] = *s.groups.begin();
        DirKey first = key;
        erase(s, first, g, g.kept.back());
    }
}

}  // namespace host
