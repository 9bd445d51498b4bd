// Directories read whole and described, and those of them kept from the
// building of a tree for its walk.
//
// A walk first builds the tree (it searches every directory for its
// subdirectories), then walks it (it searches every directory again, for
// its files). The read-ahead describes every entry of a directory the
// build searches; that listing is kept here, and the walk's search of the
// same directory takes it instead of reading and describing the directory
// a second time, when the directory is as it was: its own stat shows the
// same modification and change time, and the program has made no change
// in it since (changes.h). A listing served to the walk is let go.
//
// What is kept is bounded by a budget (64 MiB unless RAMIX_KEEP_MIB sets
// another number of MiB, from 0 to 4096; 0 keeps nothing), which
// counts everything a kept listing holds; once it is spent, further
// listings are not kept and their directories are read again, as without
// it. So the memory kept is bounded by the budget, not by the tree.
// Nothing is kept for a directory beyond that: no descriptor, no entry
// outside the budget.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/entries/attributes.h"
#include "platform/host/lookup/described.h"
#include "platform/host/lookup/dirs.h"

namespace host {

// One entry as it was described.
struct DescribedEntry {
    std::uint32_t offset;  // of its name in the listing's pool, NUL-terminated there
    std::uint16_t length;
    std::uint8_t known;    // bits the listing's type field told
    bool present;          // false when it was gone by the time it was described
    unsigned attributes;
    bool clash;            // one of names equal but for case (known holds the system bit then)
    EntryStat st;
    FoundFigures figures;  // when present
};

// What a worker saw of a kept listing's directory, looking at it from its
// parent a little ahead of the walk (see take_kept_listing), for the
// walk's search to compare instead of looking itself.
struct LookedAt {
    enum : int { kNotAsked, kAsked, kSeen, kUnseen };
    // kSeen or kUnseen once the worker is done; asked again only then.
    std::atomic<int> state{kNotAsked};
    std::uint64_t round = 0;  // the program's thread's: the look-ahead that asked
    std::uint64_t at = 0;     // changes_made() just before the worker looked
    struct stat seen {};      // with kSeen
};

// A directory read whole and described, its entries in name order (as a
// search sorts them), names equal but for case marked as system entries.
struct PreparedListing {
    struct stat self {};  // its stat when it was read
    std::uint64_t begun = 0;  // changes_made() as its reading began
    std::string pool;
    std::vector<DescribedEntry> entries;
    // The program's own temporaries it held, not among its entries: the
    // search that takes it removes those whose run is gone.
    std::vector<std::string> temporaries;
    mutable LookedAt looked;  // while it is kept
};

// The walk's searches of directories whose listings were kept look at
// each directory from its parent, to tell it is as it was. While workers
// run, they make those looks a little ahead of the walk, in the order the
// walk will search (within the read-ahead's window), and the walk's
// search compares what they saw: a change another program makes is seen
// as it was at most that window's length of the walk before the search,
// as the read-ahead sees what it reads. The program's own changes are seen
// at once: where the program changed the parent since the look, the
// search looks itself.
struct LookDir;  // a directory the looks are made from, opened by the workers
struct Look {
    std::shared_ptr<LookDir> from;
    std::string name;
    std::shared_ptr<const PreparedListing> listing;  // where what was seen goes
};
using LookBatch = std::vector<Look>;

// Makes the looks of batch: for the read-ahead's workers.
void make_looks(LookBatch& batch);

// Whether what listing says of its entries still holds for the changes
// the program has made since it was read: none touched its directory.
// Subdirectories' entries hold their modification times, which change
// with their names; directories asks for those too.
bool listing_current(const PreparedListing& listing, bool directories);

// Reads the directory open as fd, from where its descriptor stands (just
// opened, or rewound), and describes every entry, into out (whose self and
// begun the caller sets). False when it can't be read
// whole or holds more than most entries. A large listing's entries are
// described by this thread and up to helpers more, started for it.
bool describe_listing(int fd, std::size_t most, PreparedListing& out, unsigned helpers = 0);

// Whether any listing is kept.
bool listings_kept();

// Keeps the listing a search of the tree's build took of the directory
// name in parent, while the budget lasts.
void keep_listing(const OpenDir& parent, std::string_view name, std::shared_ptr<const PreparedListing> listing);

// The most entries a listing may hold and still fit in what is left of
// the budget: a larger one would not be kept, so is not worth describing
// for the walk.
std::size_t kept_listing_room();

// Whether a listing is kept for the directory name in parent (as it was
// when kept: it may not serve).
bool listing_kept(const OpenDir& parent, std::string_view name);

// For a search of the directory name in parent: the listing kept of it,
// with dir on it (described, to be opened when it is needed: see
// OpenDir::described), when the directory is as it was; else nullptr
// (and what was kept of it is let go). walk: a search of the walk, after
// which the listing is let go too.
std::shared_ptr<const PreparedListing> take_kept_listing(const DirRef& parent, std::string_view name, bool walk,
                                                         DirRef& dir);

// Lets go of every listing kept.
void drop_kept_listings();

// What the kept listings have done so far, for tests and measurements.
struct KeptCounts {
    std::uint64_t kept = 0;      // listings kept
    std::uint64_t over = 0;      // listings not kept: the budget was spent
    std::uint64_t served = 0;    // searches served from a kept listing
    std::uint64_t stale = 0;     // kept listings that no longer held when asked for
    std::uint64_t looked = 0;    // walk's searches that took a look made ahead of them
    std::size_t bytes = 0;       // of the budget in use now
};
const KeptCounts& kept_counts();

// What is wrong with RAMIX_KEEP_MIB, or nullptr: it is unset or a number
// from 0 to 4096. The programs refuse it at their start.
const char* kept_setting_error();

// Sets the budget in bytes (0: nothing is kept); for tests.
void set_kept_budget(std::size_t bytes);

}  // namespace host
