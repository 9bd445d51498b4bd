#include "platform/host/core/changes.h"

#include <atomic>
#include <new>
#include <unordered_map>

#include "platform/host/core/dirkey.h"

namespace host {

namespace {

struct LastChanges {
    std::uint64_t any = 0;    // of its entries or its names
    std::uint64_t names = 0;  // of its names alone
    std::uint64_t other = 0;  // of any kind but the removal of an entry
};

// The directories changed, with their last changes. A run of changes
// mostly touches one directory after another: the record of the last one
// asked for is kept at hand (the map never moves a record it holds).
class ChangedDirs {
public:
    const LastChanges* find(const DirKey& dir) const {
        auto it = map_.find(dir);
        return it == map_.end() ? nullptr : &it->second;
    }
    // dir's record, made when it has none; may throw bad_alloc.
    LastChanges& of(const DirKey& dir) {
        if (at_hand_ == nullptr || !(which_ == dir)) {
            at_hand_ = &map_[dir];
            which_ = dir;
        }
        return *at_hand_;
    }
    void clear() {
        map_.clear();
        at_hand_ = nullptr;
    }

private:
    std::unordered_map<DirKey, LastChanges, DirKeyHash> map_;
    LastChanges* at_hand_ = nullptr;
    DirKey which_{};
};

constexpr int kMostKeepers = 4;

// Everything known of the program's changes, and who keeps listings.
// Only the program's thread writes it, and only it reads it but for count,
// which the read-ahead's workers read too. Every number held is a change's
// (1 the first), none above count: last_names of the last change of any
// directory's names, last_drop the count when all was last dropped (what
// began before it has changed, whatever dirs says), and dirs holds each
// directory's last changes since that drop. untold: an invalidation came
// since the last forget_untold_changes. Never destroyed, so that a worker
// still at work while the process ends finds it whole.
struct ChangeRecord {
    std::atomic<std::uint64_t> count{0};
    std::uint64_t last_names = 0;
    std::uint64_t last_drop = 0;
    bool untold = false;
    ChangedDirs dirs;
    ListingKeeper keepers[kMostKeepers] = {};
    int keeper_count = 0;

    std::uint64_t next() {
        std::uint64_t n = count.load(std::memory_order_relaxed) + 1;
        count.store(n, std::memory_order_release);
        return n;
    }
    // A change of the directory, numbered now, in its record: of its names
    // where names is set, of what its other entries are like where other
    // is. Where no record can be made, all is dropped.
    void told(dev_t dev, ino_t ino, bool names, bool other) {
        std::uint64_t n = next();
        if (names) last_names = n;
        try {
            LastChanges& c = dirs.of(DirKey{dev, ino});
            c.any = n;
            if (names) c.names = n;
            if (other) c.other = n;
        } catch (const std::bad_alloc&) {
            invalidate_listings();  // what can't be kept apart is dropped whole
        }
    }
    // Nothing read before now holds any more: what was known of the
    // changes until now is not needed either.
    void forget() {
        last_drop = count.load(std::memory_order_relaxed);
        dirs.clear();
    }
    void drop_kept() {
        for (int i = 0; i < keeper_count; ++i) keepers[i].drop_all();
    }
    // Whether the change of dir that field numbers came after begun.
    bool changed_since(dev_t dev, ino_t ino, std::uint64_t begun, std::uint64_t LastChanges::*field) const {
        if (begun == count.load(std::memory_order_relaxed)) return false;
        if (last_drop > begun) return true;
        const LastChanges* last = dirs.find(DirKey{dev, ino});
        return last != nullptr && last->*field > begun;
    }
};

ChangeRecord& record() {
    static auto* r = new ChangeRecord;
    return *r;
}

}  // namespace

std::uint64_t changes_made() { return record().count.load(std::memory_order_acquire); }

void entries_changed(dev_t dev, ino_t ino) { record().told(dev, ino, false, true); }

void entry_changed(dev_t dir_dev, ino_t dir_ino, const struct stat& st) {
    if (S_ISREG(st.st_mode) && st.st_nlink > 1)
        invalidate_listings();
    else
        entries_changed(dir_dev, dir_ino);
}

void names_changed_in(dev_t dev, ino_t ino) { record().told(dev, ino, true, true); }

void name_removed_in(dev_t dev, ino_t ino) { record().told(dev, ino, true, false); }

void invalidate_listings() {
    ChangeRecord& r = record();
    r.next();
    r.untold = true;
    r.forget();
    r.drop_kept();
}

bool changed_since(dev_t dev, ino_t ino, std::uint64_t begun, bool names) {
    return record().changed_since(dev, ino, begun, names ? &LastChanges::names : &LastChanges::any);
}

bool changed_but_removals_since(dev_t dev, ino_t ino, std::uint64_t begun) {
    return record().changed_since(dev, ino, begun, &LastChanges::other);
}

bool names_changed_since(std::uint64_t begun) { return record().last_names > begun; }

bool untold_change_made() { return record().untold; }

void forget_untold_changes() {
    ChangeRecord& r = record();
    r.untold = false;
    r.drop_kept();
}

void release_listings() {
    ChangeRecord& r = record();
    for (int i = 0; i < r.keeper_count; ++i) r.keepers[i].release();
}

void keep_listings_with(const ListingKeeper& keeper) {
    ChangeRecord& r = record();
    if (r.keeper_count < kMostKeepers) r.keepers[r.keeper_count++] = keeper;
}

}  // namespace host
