#include "platform/host/searches/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

#include "platform/host/entries/attributes.h"
#include "platform/host/core/errors.h"
#include "platform/host/core/hostio.h"
#include "platform/host/core/changes.h"
#include "platform/host/lookup/described.h"
#include "platform/host/searches/listings.h"
#include "platform/host/lookup/dirs.h"
#include "platform/host/process/messages.h"
#include "platform/host/process/threads.h"
#include "platform/host/core/nameorder.h"
#include "platform/host/core/names.h"
#include "platform/host/lookup/paths.h"

namespace host {

// The room one search leaves for the next, at most: room beyond it (a
// very large directory's) is let go.
constexpr std::size_t kSpareItems = 16384;
constexpr std::size_t kSparePool = 256 * 1024;

// What the searches keep, for the program's thread alone (the only one
// that searches):
// - passed: what the searches of the tree's build passed over, each entry
//   counted once, and the directories reported unreadable;
// - unlisted, unopened: the directories reported unreadable so far, each
//   once however many searches meet it, at a cost that doesn't grow with
//   how many there are: those the host refused to list by identity, those
//   it refused to open by their folded DOS path;
// - pool, items: the room the last search to end left, empty, within
//   kSparePool bytes and kSpareItems items, for the next to take.
// Never destroyed: a search that outlives the others at the exit still
// gives its room back.
struct Searches {
    PassedOver passed;
    std::set<std::pair<dev_t, ino_t>> unlisted;
    std::unordered_set<std::string> unopened;
    std::string pool;
    std::vector<DirSearch::Item> items;
};

namespace {

Searches& searches() {
    static auto* s = new Searches;
    return *s;
}

}  // namespace

void forget_reported_directories() {
    Searches& s = searches();
    s.unlisted = {};
    s.unopened = {};
}

const PassedOver& passed_over() { return searches().passed; }

DirSearch::~DirSearch() {
    // The directory of a listing read ahead was opened by a worker too.
    if (prepared_) done_with(std::move(prepared_), std::move(dir_));
    give_back_room();
}

void DirSearch::take_spare_room() {
    Searches& s = searches();
    pool_.swap(s.pool);
    pool_.clear();
    items_.swap(s.items);
    items_.clear();
}

void DirSearch::give_back_room() {
    Searches& s = searches();
    if (pool_.capacity() <= kSparePool && pool_.capacity() > s.pool.capacity()) pool_.swap(s.pool);
    if (items_.capacity() <= kSpareItems && items_.capacity() > s.items.capacity()) items_.swap(s.items);
}

namespace {

// Says once per directory that the host refused to list it; a directory
// that is simply empty or missing stays quiet.
void report_unreadable(const DosPath& dir, const OpenDir& open, int err) {
    Searches& s = searches();
    if (!s.unlisted.emplace(open.dev(), open.ino()).second) return;
    warn("could not read directory: %s: %s", shown(dir.text()).c_str(), std::strerror(err));
    ++s.passed.unread_dirs;
}

// The same for a directory that could not even be opened: the host
// refused it, or had no descriptor to spare. One that is missing stays
// quiet.
void report_unopened(const DosPath& dir, int code) {
    if (code == kPathNotFound || code == kFileNotFound) return;
    std::string text = dir.text();
    std::string folded = text;
    for (char& c : folded) c = fold(c);
    if (!searches().unopened.insert(std::move(folded)).second) return;
    warn("could not read directory: %s: %s", shown(text).c_str(), std::strerror(errno_from_error(code)));
}

constexpr std::size_t kLeastKeptEntries = 8192;

// The subdirectories a listing found, in name order, without names that
// clash in case (system entries, which the walk never visits).
std::vector<std::string> walk_order(std::vector<std::string> names) {
    const std::string clashed;  // what a clashing name becomes: no directory is named so
    sort_by_name_marking_clashes(
        names, [](const std::string& n) { return std::string_view(n); }, [](std::string& n) { n.clear(); });
    std::erase(names, clashed);
    return names;
}

// A search's path taken apart: its directory (up to and with the last
// separator, or "X:" alone) and the pattern after it.
struct SearchPath {
    std::string_view dir;
    std::string_view pattern;
};

SearchPath split_search_path(std::string_view text) {
    std::size_t cut = text.size();
    while (cut > 0 && text[cut - 1] != '\\' && text[cut - 1] != '/') --cut;
    if (cut > 0) return {text.substr(0, cut), text.substr(cut)};
    if (text.size() >= 2 && text[1] == ':') return {text.substr(0, 2), text.substr(2)};
    return {{}, text};
}

// For a search of the walk: its directory, where a listing kept or read
// ahead for it serves it (prepared gets that listing), opened relative to
// its parent's descriptor by the name the listing of the parent gave, as
// open_dos_dir would open it; else nullptr. The read-ahead knows a
// directory by its name in its parent, which it read; the walk names it
// as the host spells it. build: a search of the tree's build, whose
// listing the walk's search of the same directory may take again.
DirRef take_ready(const DosPath& dir, bool build, WalkPlace& place, std::shared_ptr<const PreparedListing>& prepared) {
    if ((worker_threads() == 0 && !listings_kept()) || dir.is_root() || !nameable_component(dir.parts.back()))
        return nullptr;
    struct Taking {
        WalkPlace& place;
        std::shared_ptr<const PreparedListing>& prepared;
        bool build;
    } taking{place, prepared, build};
    auto take = [](const DirRef& parent, std::string_view name, void* context) -> DirRef {
        auto& t = *static_cast<Taking*>(context);
        DirRef opened;
        t.prepared = take_kept_listing(parent, name, !t.build, opened);
        if (t.prepared) return opened;
        t.prepared = take_prepared(*parent, name, t.place, opened);
        if (t.prepared && t.build) keep_listing(*parent, name, t.prepared);
        return t.prepared ? opened : nullptr;
    };
    OrErrno<DirRef> got = open_dos_dir_through(dir.drive, dir.parts, take, &taking, dir.dir);
    return got.ok() ? got.take() : nullptr;
}

// The directory searched, opened as every lookup opens one; a failure is
// reported (report_unopened).
OrErrno<DirRef> open_searched(const DosPath& dir) {
    OrErrno<DirRef> got = open_dos_dir(dir.drive, dir.parts, dir.parts.size(), nullptr, dir.dir);
    if (!got.ok()) report_unopened(dir, code_of(got.why()));
    return got;
}

}  // namespace

OrErrno<std::unique_ptr<DirSearch>> DirSearch::start(std::string_view search_path, unsigned mask) {
    const SearchPath parts = split_search_path(search_path);
    DosPath dir = normalise(parts.dir);
    // Searches with a wildcard are the walk's; they take what was read
    // ahead for them and steer what is read next. A search for
    // subdirectories builds the tree; one for files walks it.
    bool walk = has_wildcards(parts.pattern);
    bool build = walk && (mask & kDirectory);
    WalkPlace place;
    std::shared_ptr<const PreparedListing> prepared;
    DirRef open = walk ? take_ready(dir, build, place, prepared) : nullptr;
    if (!open) {
        OrErrno<DirRef> got = open_searched(dir);
        if (!got.ok()) return got.why();
        open = got.take();
    }
    std::unique_ptr<DirSearch> search(new (std::nothrow) DirSearch);
    if (!search) return verdict(ENOMEM);
    search->take_spare_room();
    search->dir_ = std::move(open);
    search->mask_ = mask;
    search->counts_ = build && !(mask & kSystem);
    search->prepared_ = std::move(prepared);
    if (Status filled = search->fill(dir, parts.pattern, walk, build, place); !filled) return filled.why();
    return search;
}

// One name looked up, a listing taken as it was prepared, or the
// directory read here.
Status DirSearch::fill(const DosPath& dir, std::string_view pattern, bool walk, bool build, const WalkPlace& place) {
    if (look_up_one(pattern)) return {};
    // "*.*" and "*" match every name: the walk's own searches need no
    // matching at all.
    bool every = pattern == "*.*" || pattern == "*";
    if (prepared_) {
        remove_stale_temporaries(*dir_, prepared_->temporaries);
        take_listing(dir.is_root() ? nullptr : &prepared_->self, pattern, every);
        return {};
    }
    if (Status rewound = rewind_or_report(dir); !rewound) return rewound;
    if (build && !dir.is_root()) {
        if (describe_for_walk(dir, pattern, every, place)) return {};
        if (Status rewound = rewind_or_report(dir); !rewound) return rewound;
    }
    if (Status read = read_matching(dir, pattern, every, walk, place); !read) return read;
    sort_marking_clashes();
    if (!dir.is_root()) lead_with_dots(pattern);
    return {};
}

void DirSearch::add(std::string_view name, unsigned known, bool dots, unsigned char type) {
    Item item{static_cast<std::uint32_t>(pool_.size()), static_cast<std::uint16_t>(name.size()),
              static_cast<std::uint8_t>(known), dots, type, false, kUndescribed};
    pool_.append(name);
    pool_ += '\0';
    items_.push_back(item);
}

// A name without wildcards is looked up rather than listed: the existence
// tests of a copy into a directory cost the same whatever the directory
// holds. False where that leaves the search to the listing: names that
// clash in case, which the listing marks all, and a directory that can't
// be read.
bool DirSearch::look_up_one(std::string_view pattern) {
    if (has_wildcards(pattern) || !nameable_component(pattern) || !dir_->readable()) return false;
    std::string found;
    Match match = find_entry(*dir_, pattern, found);
    if (match == Match::kClash) return false;
    if (match == Match::kFound) add(found, is_foreign_name(found) ? unsigned{kSystem} : 0u, false, DT_UNKNOWN);
    return true;
}

// The directory's descriptor back at the start of its listing; the
// failure, reported, where it can't be read.
Status DirSearch::rewind_or_report(const DosPath& dir) {
    // A directory that may only be passed through was opened so where
    // the host refused to open it for reading.
    Status at_start = dir_->readable() ? dir_->rewind() : Status(failure("openat", EACCES));
    if (!at_start) report_unreadable(dir, *dir_, at_start.error());
    return at_start;
}

// Reads the directory here, keeping the names the pattern matches; a
// search of the walk sets the read-ahead going on its subdirectories. The
// failure, reported, where the host refuses the listing: the search goes.
Status DirSearch::read_matching(const DosPath& dir, std::string_view pattern, bool every, bool walk,
                                const WalkPlace& place) {
    std::vector<std::string> subdirs;  // for the read-ahead
    auto each = [&](std::string_view name, unsigned char type) {
        unsigned known = listing_type_bits(type);
        if (is_foreign_name(name)) known |= kSystem;
        if (walk && type == DT_DIR && name[0] != '.' && !(known & kSystem)) subdirs.emplace_back(name);
        if (every || wildcard_match(pattern, name)) add(name, known, false, type);
        return true;
    };
    std::vector<std::string> temporaries;
    Status read = read_listing(dir_->fd(), listing_buffer(), kListingBufferSize, each, &temporaries);
    if (!read) {
        report_unreadable(dir, *dir_, read.error());
        return read;
    }
    remove_stale_temporaries(*dir_, temporaries);
    if (walk) {
        // What was kept of a subdirectory serves its search: it needs no
        // reading ahead.
        std::vector<std::string> next = walk_order(std::move(subdirs));
        std::erase_if(next, [this](const std::string& name) { return listing_kept(*dir_, name); });
        read_ahead_from(dir_, next, mask_, place);
    }
    return {};
}

// Names equal but for case are all system entries. A pattern matches all
// of them or none, so no listing sees only one.
void DirSearch::sort_marking_clashes() {
    const std::string& pool = pool_;
    sort_by_name_marking_clashes(
        items_, [&pool](const Item& i) { return std::string_view(pool.data() + i.offset, i.length); },
        [](Item& i) {
            i.known |= kSystem;
            i.clash = true;
        });
}

// "." and ".." that the pattern matches, described by the directory's own
// stat self, as the systems stamp both when the directory is made; where
// there is none, they are passed over when the search reaches them.
void DirSearch::add_dots(const struct stat* self, std::string_view pattern) {
    if (self != nullptr)
        self_ = entry_stat(*self);
    else
        self_.mode = 0;
    for (std::string_view dots : {std::string_view("."), std::string_view("..")})
        if (wildcard_match(pattern, dots)) add(dots, kDirectory, true, DT_DIR);
}

// "." and ".." lead the listing of every directory below a root: added
// last, moved to the front, so that the room stays the same.
void DirSearch::lead_with_dots(std::string_view pattern) {
    const struct stat* self = dir_->current_stat();
    std::size_t names = items_.size();
    add_dots(self, pattern);
    std::rotate(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(names), items_.end());
}

// A search of the tree's build describes every entry as it reads the
// directory, as the read-ahead does, so that the walk's search of the same
// directory can take the listing kept rather than read and describe it
// again: the build lists every entry anyway (the mask admits files), so
// describing them at once costs nothing more. False when it can't be read
// so: the search reads it again as any other.
bool DirSearch::describe_for_walk(const DosPath& dir, std::string_view pattern, bool every, const WalkPlace& place) {
    const struct stat* self = dir_->current_stat();
    if (self == nullptr) return false;
    auto listing = std::make_shared<PreparedListing>();
    listing->self = *self;
    listing->begun = changes_made();
    // As many entries as what is left of the budget could keep, and never
    // fewer than a listing read ahead holds: a larger directory is read
    // again by the walk.
    // The threads the read-ahead may use share a large one's describing.
    if (!describe_listing(dir_->fd(), std::max(kept_listing_room(), kLeastKeptEntries), *listing,
                          worker_threads()))
        return false;
    if (OrErrno<DirRef> parent = open_dos_dir(dir.drive, dir.parts, dir.parts.size() - 1); parent.ok())
        keep_listing(**parent, dir.parts.back(), listing);
    remove_stale_temporaries(*dir_, listing->temporaries);
    prepared_ = std::move(listing);
    // The read-ahead goes on below, as after any search read here.
    std::vector<std::string> next;
    for (const DescribedEntry& e : prepared_->entries) {
        std::string_view name(prepared_->pool.data() + e.offset, e.length);
        if (e.present && (e.attributes & kDirectory) && name[0] != '.' && !(e.known & kSystem) &&
            !listing_kept(*dir_, name))
            next.emplace_back(name);
    }
    read_ahead_from(dir_, next, mask_, place);
    take_listing(&prepared_->self, pattern, every);
    return true;
}

// A listing read ahead is in name order, clashes marked, already: the
// search takes its entries as they stand, names and all. self: the
// directory's stat, for "." and "..", when it is not a drive's root.
void DirSearch::take_listing(const struct stat* self, std::string_view pattern, bool every) {
    const PreparedListing& ready = *prepared_;
    items_.reserve(every ? 2 : ready.entries.size() + 2);
    if (self != nullptr) add_dots(self, pattern);  // "." and ".." lead
    const auto count = static_cast<std::uint32_t>(ready.entries.size());
    if (every) {
        taken_whole_ = count;
        return;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const DescribedEntry& e = ready.entries[i];
        if (wildcard_match(pattern, std::string_view(ready.pool.data() + e.offset, e.length)))
            items_.push_back(item_of_prepared(i));
    }
}

DirSearch::Item DirSearch::item_of_prepared(std::uint32_t i) const {
    const DescribedEntry& e = prepared_->entries[i];
    auto type = static_cast<std::uint8_t>(e.present ? IFTODT(e.st.mode) : unsigned{DT_UNKNOWN});
    return Item{e.offset, e.length, e.known, false, type, e.clash, i};
}

bool DirSearch::described_holds(bool directory) {
    std::uint64_t now = changes_made();
    if (!checked_ || now != checked_at_) {
        checked_ = true;
        checked_at_ = now;
        files_hold_ = listing_current(*prepared_, false);
        directories_hold_ = files_hold_ && listing_current(*prepared_, true);
    }
    return directory ? directories_hold_ : files_hold_;
}

// A file's description holds when the program has only removed entries
// of the directory since it was read, and not this one: a directory that
// the program is emptying is not described again entry by entry.
bool DirSearch::holds_despite_removals(const DescribedEntry& d, std::string_view name) const {
    if (!d.present || (d.attributes & kDirectory)) return false;
    return !changed_but_removals_since(dir_->dev(), dir_->ino(), prepared_->begun) &&
           still_named_after_removals(*dir_, name);
}

void DirSearch::note_passed(const Item& item, const char* name, std::string_view view, const EntryStat* st) {
    if (!counts_ || item.dots) return;
    unsigned char type = st != nullptr ? static_cast<unsigned char>(IFTODT(st->mode)) : item.type;
    EntryStat looked;
    // Only a listing without type fields leaves this to a look of its own.
    if (type == DT_UNKNOWN && stat_entry(dir_->fd(), name, looked))
        type = static_cast<unsigned char>(IFTODT(looked.mode));
    PassedOver& passed = searches().passed;
    switch (type) {
        case DT_LNK:
            ++passed.links;
            return;
        case DT_FIFO:
            ++passed.fifos;
            return;
        case DT_CHR:
        case DT_BLK:
            ++passed.devices;
            return;
        case DT_SOCK:
            ++passed.sockets;
            return;
        default:
            break;
    }
    if (is_foreign_name(view))
        ++passed.foreign_names;
    else if (item.clash)
        ++passed.case_clashes;
}

void DirSearch::serve(const Item& item, std::string_view name, unsigned attributes, const EntryStat& st,
                      const FoundFigures& figures, FoundEntry& out) const {
    // What the walk does next to the entry takes this description.
    if (!item.dots) note_served(dir_->dev(), dir_->ino(), name, attributes, st);
    out.name = name;
    out.attributes = attributes;
    out.whole_size = S_ISREG(st.mode) ? st.size : 0;
    out.size = static_cast<std::uint32_t>(out.whole_size);
    static_cast<FoundFigures&>(out) = figures;
}

bool DirSearch::next(std::uint32_t& index, FoundEntry& out) {
    const auto items = static_cast<std::uint32_t>(items_.size());
    while (index < items + taken_whole_) {
        Item whole;
        if (index >= items) whole = item_of_prepared(index - items);
        const Item& item = index < items ? items_[index] : whole;
        ++index;
        // Names read ahead stay in the listing they came with.
        const char* name = (item.described != kUndescribed ? prepared_->pool.data() : pool_.data()) + item.offset;
        std::string_view view(name, item.length);
        if (!mask_admits(item.known, mask_)) {
            note_passed(item, name, view, nullptr);
            continue;
        }
        const DescribedEntry* d = item.described != kUndescribed ? &prepared_->entries[item.described] : nullptr;
        // What the program changed in this directory since it was read
        // ahead shows: such entries are described afresh.
        if (d != nullptr && (described_holds(d->attributes & kDirectory) || holds_despite_removals(*d, view))) {
            if (!d->present) continue;  // gone by the time it was read ahead
            // Set by the listing: a clash in case, seen only there.
            unsigned attributes = d->attributes | (item.known & kSystem);
            if (!mask_admits(attributes, mask_)) {
                note_passed(item, name, view, &d->st);
                continue;
            }
            serve(item, view, attributes, d->st, d->figures, out);
            return true;
        }
        EntryStat st;
        unsigned attributes;
        if (item.dots) {
            if (!S_ISDIR(self_.mode)) continue;
            st = self_;
            attributes = kDirectory;
        } else {
            if (!stat_entry(dir_->fd(), name, st)) continue;  // gone since the listing was read
            attributes = entry_attributes(dir_->fd(), name, view, st);
        }
        attributes |= item.known & kSystem;
        if (!mask_admits(attributes, mask_)) {
            note_passed(item, name, view, &st);
            continue;
        }
        serve(item, view, attributes, st, figures_of(st, dir_->fd()), out);
        return true;
    }
    return false;
}

}  // namespace host
