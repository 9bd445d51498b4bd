// What the searches last served of an entry, for the operation on that
// entry that follows.
//
// A walk finds an entry with a search and then acts on it: copies it,
// removes it. The search has described it already (its stat and its
// attributes), from a listing it read or from a look of its own; the
// operation takes that description instead of looking again, for as long
// as the program has made no change in the entry's directory since the
// search served it (changes.h; a change of unknown reach, as a child's
// run, counts as one there). An open checks what it opened against the
// description (the same inode, size, modification and change time), so a
// file another program changed meanwhile is described afresh; a removal
// names only the entry in its directory, never following a link, so an
// entry swapped meanwhile leads nowhere outside the tree either way.
//
// The last entry served is kept for each of the few directories searched
// most recently (a copy searches its source and its destination by
// turns); the room is reused, so serving costs no allocation.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

#include "platform/host/core/attrbits.h"
#include "platform/host/core/entrystat.h"
#include "platform/host/core/stamps.h"

namespace host {

struct Described {
    unsigned attributes = 0;
    EntryStat st;  // with the inode and change time
};

// What a search, or the status query of an open file, hands on of an
// entry besides its stat and attributes: its size rounded up to the
// allocation unit (0 for anything but a file) and its stamps packed. A
// search works them out once, where it describes the entry.
struct FoundFigures {
    std::uint32_t allocated = 0;
    DosStamp written;
    DosStamp accessed;
    DosStamp created;  // the modification time where the host keeps no birth time
};

// The figures of an entry so described, on a volume that fd (the
// directory that holds the entry, or the file) is open on.
FoundFigures figures_of(const EntryStat& st, int fd);

// A search of the directory (dir_dev, dir_ino) has served name, so
// described. For the program's thread.
void note_served(dev_t dir_dev, ino_t dir_ino, std::string_view name, unsigned attributes, const EntryStat& st);

// What the last search of the directory (dir_dev, dir_ino) served of
// name (spelled as the host spells it), while the program has changed
// nothing there since; nullptr otherwise. opened, where given, is the
// fstat of the entry as it was just opened: the description serves only
// while that is still the entry described (the same inode, type, size,
// modification and change time). What is given is valid until the next
// call here.
const Described* take_served(dev_t dir_dev, ino_t dir_ino, std::string_view name,
                             const struct stat* opened = nullptr);

// Whether the last search of the directory (dir_dev, dir_ino) served
// name, spelled as the host spells it, as an entry that a DOS path can
// reach (no system entry), while the program has changed nothing there
// since: the search stands then for the name's being there, and what
// opens the entry needs no lookup of its own (the open itself, and the
// fstat after it, tell an entry gone or swapped meanwhile).
bool served_unchanged(dev_t dir_dev, ino_t dir_ino, std::string_view name);

// How many descriptions take_served has handed over so far: for tests and
// measurements.
std::uint64_t served_taken();

}  // namespace host
