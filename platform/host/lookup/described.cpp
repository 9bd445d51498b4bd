#include "platform/host/lookup/described.h"

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "platform/host/core/changes.h"
#include "platform/host/lookup/dirs.h"
#include "platform/host/volume/volume.h"

namespace host {

namespace {

struct Served {
    dev_t dev = 0;  // of the directory
    ino_t ino = 0;
    bool used = false;
    std::uint64_t at = 0;     // changes_made() when it was served
    std::uint64_t touched = 0;  // for the choice of the slot to reuse
    std::string name;
    Described described;
};

constexpr int kSlots = 4;

// What the searches last served, for the program's thread alone: at most
// one slot in use per directory, the last entry served there; a new
// directory takes a slot not in use, else the one touched longest ago.
// clock only grows, and each slot in use holds the tick it was last
// filled at; taken counts the descriptions handed over so far.
struct ServedSlots {
    Served slots[kSlots];
    std::uint64_t clock = 0;
    std::uint64_t taken = 0;
};

ServedSlots& served() {
    static ServedSlots s;
    return s;
}

}  // namespace

void note_served(dev_t dir_dev, ino_t dir_ino, std::string_view name, unsigned attributes, const EntryStat& st) {
    ServedSlots& s = served();
    Served* slot = &s.slots[0];
    for (Served& candidate : s.slots) {
        if (candidate.used && candidate.dev == dir_dev && candidate.ino == dir_ino) {
            slot = &candidate;
            break;
        }
        if (!candidate.used || candidate.touched < slot->touched) slot = &candidate;
    }
    slot->dev = dir_dev;
    slot->ino = dir_ino;
    slot->used = true;
    slot->at = changes_made();
    slot->touched = ++s.clock;
    slot->name.assign(name);  // the room stays from one entry to the next
    slot->described.attributes = attributes;
    slot->described.st = st;
}

namespace {

// Whether st, an fstat of what was opened, is the entry e describes as it
// was then.
bool still_described(const EntryStat& e, const struct stat& st) {
    return e.dev == st.st_dev && e.ino == st.st_ino && (e.mode & S_IFMT) == (st.st_mode & S_IFMT) &&
           e.size == static_cast<std::uint64_t>(st.st_size) && same_time(e.mtime, st.st_mtim) &&
           same_time(e.ctime, st.st_ctim);
}

// The slot that holds name as served last in the directory, while the
// program has changed nothing there since; else nullptr.
const Served* unchanged_slot(dev_t dir_dev, ino_t dir_ino, std::string_view name) {
    for (const Served& slot : served().slots)
        if (slot.used && slot.dev == dir_dev && slot.ino == dir_ino && slot.name == name)
            return changed_since(dir_dev, dir_ino, slot.at, false) ? nullptr : &slot;
    return nullptr;
}

}  // namespace

const Described* take_served(dev_t dir_dev, ino_t dir_ino, std::string_view name, const struct stat* opened) {
    const Served* slot = unchanged_slot(dir_dev, dir_ino, name);
    if (slot == nullptr || (opened != nullptr && !still_described(slot->described.st, *opened))) return nullptr;
    ++served().taken;
    return &slot->described;
}

bool served_unchanged(dev_t dir_dev, ino_t dir_ino, std::string_view name) {
    const Served* slot = unchanged_slot(dir_dev, dir_ino, name);
    return slot != nullptr && !(slot->described.attributes & kSystem);
}

std::uint64_t served_taken() { return served().taken; }

FoundFigures figures_of(const EntryStat& st, int fd) {
    FoundFigures out;
    if (S_ISREG(st.mode) && st.size != 0) {
        std::uint64_t unit = allocation_unit(st.dev, fd);
        out.allocated = static_cast<std::uint32_t>((st.size + unit - 1) / unit * unit);
    }
    // Most entries have one time for all three; it is packed once.
    out.written = pack_stamp(st.mtime.tv_sec);
    out.accessed = st.atime.tv_sec == st.mtime.tv_sec ? out.written : pack_stamp(st.atime.tv_sec);
    out.created = st.btime.tv_sec == st.mtime.tv_sec ? out.written : pack_stamp(st.btime.tv_sec);
    return out;
}

}  // namespace host
