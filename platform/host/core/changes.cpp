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

// Only the program's thread writes these, and only it reads them but for
// the count.
std::atomic<std::uint64_t> change_count{0};
std::uint64_t last_names_change = 0;  // in any directory
std::uint64_t last_drop = 0;          // of everything
bool untold = false;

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

ChangedDirs& changed_dirs() {
    static auto* m = new ChangedDirs;  // outlives the workers that ask for the count
    return *m;
}

constexpr int kMostKeepers = 4;
ListingKeeper keepers[kMostKeepers];
int keeper_count = 0;

std::uint64_t count_change() {
    std::uint64_t n = change_count.load(std::memory_order_relaxed) + 1;
    change_count.store(n, std::memory_order_release);
    return n;
}

// Nothing read before now holds any more: what was known of the changes
// until now is not needed either.
void forget_changes() {
    last_drop = change_count.load(std::memory_order_relaxed);
    changed_dirs().clear();
}

void drop_kept() {
    for (int i = 0; i < keeper_count; ++i) keepers[i].drop_all();
}

}  // namespace

std::uint64_t changes_made() { return change_count.load(std::memory_order_acquire); }

void entries_changed(dev_t dev, ino_t ino) {
    std::uint64_t n = count_change();
    try {
        LastChanges& c = changed_dirs().of(DirKey{dev, ino});
        c.any = c.other = n;
    } catch (const std::bad_alloc&) {
        invalidate_listings();  // what can't be kept apart is dropped whole
    }
}

void entry_changed(dev_t dir_dev, ino_t dir_ino, const struct stat& st) {
    if (S_ISREG(st.st_mode) && st.st_nlink > 1)
        invalidate_listings();
    else
        entries_changed(dir_dev, dir_ino);
}

void names_changed_in(dev_t dev, ino_t ino) {
    std::uint64_t n = count_change();
    last_names_change = n;
    try {
        LastChanges& c = changed_dirs().of(DirKey{dev, ino});
        c.any = c.names = c.other = n;
    } catch (const std::bad_alloc&) {
        invalidate_listings();
    }
}

void name_removed_in(dev_t dev, ino_t ino) {
    std::uint64_t n = count_change();
    last_names_change = n;
    try {
        LastChanges& c = changed_dirs().of(DirKey{dev, ino});
        c.any = c.names = n;
    } catch (const std::bad_alloc&) {
        invalidate_listings();
    }
}

void invalidate_listings() {
    count_change();
    untold = true;
    forget_changes();
    drop_kept();
}

bool changed_since(dev_t dev, ino_t ino, std::uint64_t begun, bool names) {
    if (begun == change_count.load(std::memory_order_relaxed)) return false;
    if (last_drop > begun) return true;
    const LastChanges* last = changed_dirs().find(DirKey{dev, ino});
    if (last == nullptr) return false;
    return (names ? last->names : last->any) > begun;
}

bool changed_but_removals_since(dev_t dev, ino_t ino, std::uint64_t begun) {
    if (begun == change_count.load(std::memory_order_relaxed)) return false;
    if (last_drop > begun) return true;
    const LastChanges* last = changed_dirs().find(DirKey{dev, ino});
    return last != nullptr && last->other > begun;
}

bool names_changed_since(std::uint64_t begun) { return last_names_change > begun; }

bool untold_change_made() { return untold; }

void forget_untold_changes() {
    untold = false;
    drop_kept();
}

void release_listings() {
    for (int i = 0; i < keeper_count; ++i) keepers[i].release();
}

void keep_listings_with(const ListingKeeper& keeper) {
    if (keeper_count < kMostKeepers) keepers[keeper_count++] = keeper;
}

}  // namespace host
