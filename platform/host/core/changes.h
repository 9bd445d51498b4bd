// The program's own changes to the tree, told as they are made.
//
// Every operation that makes, removes, renames or alters an entry through
// the host layer tells it here after it is made, with the directory it
// touched. Whoever keeps what it read of directories (the read-ahead, the
// listings kept from the tree's build) asks here whether a directory has
// changed since it read it, and so needs no call from the operations
// themselves: they include this and nothing above it.
//
// Each change is numbered as it is told; the directory it touched keeps
// the number of its last one. A reader notes changes_made() as it begins
// to read a directory; what it read holds unless a change numbered above
// that touched the directory since.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

namespace host {


// How many changes the program has made through the host layer (or runs
// of a child) so far. Safe to call from any thread.
std::uint64_t changes_made();

// The program has changed what the entries of the directory (device,
// inode) are like: the size, stamps or attributes of one of them. Called
// after the change is made.
void entries_changed(dev_t dev, ino_t ino);

// The same for the entry st describes in the directory (dir_dev,
// dir_ino), changed by its name: a file with more names than one shows in
// other listings too, and its change invalidates every listing.
void entry_changed(dev_t dir_dev, ino_t dir_ino, const struct stat& st);

// The program has made, removed or renamed an entry of the directory
// (device, inode): its names have changed, and its own modification time
// with them. Called after the change is made.
void names_changed_in(dev_t dev, ino_t ino);

// The program has removed an entry of the directory (device, inode): a
// change of its names as above, which leaves what the other entries are
// like as it was (see changed_but_removals_since).
void name_removed_in(dev_t dev, ino_t ino);

// The program has changed something it can't say the reach of (run a
// child, say): no listing read before now holds, and what keeps listings
// lets go of them at once. From then on the walk reads for itself
// (untold_change_made).
void invalidate_listings();

// Whether the directory (device, inode) has changed since changes_made()
// was begun: in its entries or names, or, with names, in its names alone.
// An invalidation counts as a change of every directory. For the
// program's thread.
bool changed_since(dev_t dev, ino_t ino, std::uint64_t begun, bool names);

// Whether the directory (device, inode) has changed since begun otherwise
// than by the removal of entries: what was read of the entries that remain
// still holds when it hasn't. For the program's thread.
bool changed_but_removals_since(dev_t dev, ino_t ino, std::uint64_t begun);

// Whether any directory's names changed since begun. For the program's
// thread.
bool names_changed_since(std::uint64_t begun);

// Whether invalidate_listings was called since the last
// forget_untold_changes: a walk that makes such changes as it goes
// (macros run one child per file) need not read ahead for them.
bool untold_change_made();

// Lets reading ahead start again after such a change: for tests, which set
// up one tree after another in one process. Also lets go of every listing
// kept.
void forget_untold_changes();

// Lets go of everything kept of directories and closes its descriptors
// now, for an open that found none to spare.
void release_listings();

// What keeps listings, told of invalidations and releases. Each is called
// on the program's thread; none may be left unset once registered.
struct ListingKeeper {
    void (*drop_all)();  // invalidate_listings, forget_untold_changes
    void (*release)();   // release_listings
};

// Registers a keeper (at most a few, for the life of the process).
void keep_listings_with(const ListingKeeper& keeper);

}  // namespace host
