#include "platform/host/walk/listings.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "platform/host/core/changes.h"
#include "platform/host/core/descriptors.h"
#include "platform/host/core/hostio.h"
#include "platform/host/core/nameorder.h"
#include "platform/host/core/names.h"
#include "platform/host/process/messages.h"

namespace host {

namespace {

constexpr unsigned kDefaultBudgetMib = 64;
constexpr unsigned kMostBudgetMib = 4096;

// What RAMIX_KEEP_MIB says: unset, the default; a number of MiB from 0 to
// kMostBudgetMib written in decimal digits alone; or something else, which
// the programs refuse at their start (kept_setting_error), and with which
// nothing is kept.
struct BudgetSetting {
    bool valid = true;
    std::size_t bytes = std::size_t{kDefaultBudgetMib} << 20;
};

BudgetSetting budget_setting() {
    BudgetSetting s;
    const char* env = std::getenv("RAMIX_KEEP_MIB");
    if (env == nullptr) return s;
    std::string_view text(env);
    unsigned mib = 0;
    s.valid = !text.empty();
    for (char c : text) {
        if (c < '0' || c > '9' || mib > kMostBudgetMib) {
            s.valid = false;
            break;
        }
        mib = mib * 10 + static_cast<unsigned>(c - '0');
    }
    if (mib > kMostBudgetMib) s.valid = false;
    s.bytes = s.valid ? std::size_t{mib} << 20 : 0;
    return s;
}

// A directory by its name in its parent.
struct Place {
    dev_t dev;  // of the parent
    ino_t ino;
    std::string name;
    bool operator==(const Place&) const = default;
};
struct PlaceHash {
    std::size_t operator()(const Place& p) const {
        return std::hash<std::string>()(p.name) ^ (static_cast<std::size_t>(p.ino) * 1000003u) ^ p.dev;
    }
};

struct Kept {
    std::shared_ptr<const PreparedListing> listing;
    std::size_t bytes;
};

// Only the program's thread keeps and takes listings.
struct Store {
    std::unordered_map<Place, Kept, PlaceHash> map;
    std::size_t budget = budget_setting().bytes;
    KeptCounts counts;
    bool registered = false;
};

Store& store() {
    static auto* s = new Store;  // outlives whatever is kept, as the read-ahead's pool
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

// All that keeping listing costs, as the allocator hands it out: the
// listing itself, its room, and the record that finds it (node, key,
// bucket). A string of up to 15 characters holds them within itself.
std::size_t cost_of(const PreparedListing& l, std::string_view name) {
    constexpr std::size_t kSharedBlock = 2 * sizeof(long);
    constexpr std::size_t kNode = sizeof(void*) + sizeof(Place) + sizeof(Kept) + sizeof(std::size_t);  // and its hash
    constexpr std::size_t kBuckets = 2 * sizeof(void*);  // the bucket array holds up to twice the records
    std::size_t cost = allocated(sizeof(PreparedListing) + kSharedBlock) + allocated(kNode) + kBuckets;
    if (l.pool.capacity() > 15) cost += allocated(l.pool.capacity() + 1);
    if (l.entries.capacity() > 0) cost += allocated(l.entries.capacity() * sizeof(DescribedEntry));
    if (name.size() > 15) cost += allocated(name.size() + 1);
    return cost;
}

void erase(Store& s, std::unordered_map<Place, Kept, PlaceHash>::iterator it) {
    s.counts.bytes -= it->second.bytes;
    s.map.erase(it);
}

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether st, just taken, describes the directory the listing was read
// of, as it was then.
bool unchanged(const struct stat& now, const PreparedListing& l) {
    return S_ISDIR(now.st_mode) && now.st_dev == l.self.st_dev && now.st_ino == l.self.st_ino &&
           same_time(now.st_mtim, l.self.st_mtim) && same_time(now.st_ctim, l.self.st_ctim);
}

// The stat of the entry name in parent, not following a link.
OrErrno<struct stat> stat_at(const OpenDir& parent, const std::string& name) {
    struct stat st {};
    if (::fstatat(parent.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return OrErrno<struct stat>::failed(errno);
    return st;
}

}  // namespace

bool listing_current(const PreparedListing& l, bool directories) {
    if (l.begun == changes_made()) return true;
    if (directories && names_changed_since(l.begun)) return false;
    return !changed_since(l.self.st_dev, l.self.st_ino, l.begun, false);
}

constexpr std::size_t kDirBufferSize = 32 * 1024;

bool describe_listing(int fd, std::size_t most, PreparedListing& out) {
    std::unique_ptr<char[]> buffer(new char[kDirBufferSize]);  // not zeroed: getdents fills it
    struct Raw {
        std::uint32_t offset;
        std::uint16_t length;
        std::uint8_t known;
    };
    std::vector<Raw> raw;
    bool whole = true;
    bool read = read_listing(fd, buffer.get(), kDirBufferSize, [&](std::string_view name, unsigned char type) {
        if (name.size() > 0xFFFF) return true;
        if (raw.size() >= most) return whole = false;
        unsigned known = listing_type_bits(type);
        if (is_foreign_name(name)) known |= kSystem;
        raw.push_back({static_cast<std::uint32_t>(out.pool.size()), static_cast<std::uint16_t>(name.size()),
                       static_cast<std::uint8_t>(known)});
        out.pool.append(name);
        out.pool += '\0';
        return true;
    });
    if (!read || !whole) return false;
    // In the order a search lists them, so that the search need not sort.
    sort_by_name_marking_clashes(
        raw, [&out](const Raw& r) { return std::string_view(out.pool.data() + r.offset, r.length); },
        [](Raw& r) { r.known |= kSystem; });
    out.entries.reserve(raw.size());
    for (const Raw& r : raw) {
        DescribedEntry d{r.offset, r.length, r.known, false, 0, {}};
        const char* name = out.pool.data() + r.offset;
        if (stat_entry(fd, name, d.st)) {
            d.present = true;
            d.attributes = entry_attributes(fd, name, std::string_view(name, r.length), d.st);
        }
        out.entries.push_back(d);
    }
    return true;
}

void keep_listing(const OpenDir& parent, std::string_view name, std::shared_ptr<const PreparedListing> listing) {
    Store& s = store();
    if (!s.registered) {
        s.registered = true;
        // Nothing kept holds a descriptor: a release lets go of nothing.
        keep_listings_with(ListingKeeper{drop_kept_listings, [] {}});
    }
    std::size_t bytes = cost_of(*listing, name);
    Place place{parent.dev(), parent.ino(), std::string(name)};
    if (auto it = s.map.find(place); it != s.map.end()) erase(s, it);
    if (s.counts.bytes + bytes > s.budget) {
        ++s.counts.over;
        return;
    }
    try {
        s.map.emplace(std::move(place), Kept{std::move(listing), bytes});
    } catch (const std::bad_alloc&) {
        return;  // not kept: read again
    }
    s.counts.bytes += bytes;
    ++s.counts.kept;
}

bool listings_kept() { return !store().map.empty(); }

bool listing_kept(const OpenDir& parent, std::string_view name) {
    Store& s = store();
    return !s.map.empty() && s.map.count(Place{parent.dev(), parent.ino(), std::string(name)}) != 0;
}

std::shared_ptr<const PreparedListing> take_kept_listing(const DirRef& parent, std::string_view name, bool walk,
                                                         DirRef& dir) {
    Store& s = store();
    if (s.map.empty()) return nullptr;
    auto it = s.map.find(Place{parent->dev(), parent->ino(), std::string(name)});
    if (it == s.map.end()) return nullptr;
    std::shared_ptr<const PreparedListing> listing = it->second.listing;
    // One look at the entry tells whether it is the directory listed, as
    // it was; it is opened only if something asks for its descriptor.
    OrErrno<struct stat> now =
        listing_current(*listing, false) ? stat_at(*parent, it->first.name) : OrErrno<struct stat>::failed(ESTALE);
    DirRef opened = now.ok() && unchanged(*now, *listing) ? OpenDir::described(parent, it->first.name, *now) : nullptr;
    if (!opened) {
        ++s.counts.stale;
        erase(s, it);
        return nullptr;
    }
    if (walk) erase(s, it);
    ++s.counts.served;
    dir = std::move(opened);
    return listing;
}

void drop_kept_listings() {
    Store& s = store();
    s.map.clear();
    s.counts.bytes = 0;
}

const KeptCounts& kept_counts() { return store().counts; }

const char* kept_setting_error() {
    static const std::string error = [] {
        if (budget_setting().valid) return std::string();
        return "RAMIX_KEEP_MIB: \"" + shown(std::getenv("RAMIX_KEEP_MIB")) + "\" is not a number from 0 to " +
               std::to_string(kMostBudgetMib);
    }();
    return error.empty() ? nullptr : error.c_str();
}

void set_kept_budget(std::size_t bytes) {
    Store& s = store();
    s.budget = bytes;
    while (!s.map.empty() && s.counts.bytes > s.budget) erase(s, s.map.begin());
}

}  // namespace host
