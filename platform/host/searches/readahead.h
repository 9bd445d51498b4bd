// Reading directories ahead of the searches that will want them.
//
// A tree walk searches one directory after another, and nearly all its
// time goes into describing each entry (a statx and an extended-attribute
// read, one after the other). While the program works through one
// directory, a few worker threads read the directories it will search
// next, in the order it will search them, and describe every entry once.
// A search that finds its directory read this way takes the listing as it
// stands; one that doesn't reads the directory itself, as always.
//
// The order: a search for the subdirectories of a directory (its mask
// holds the directory bit: the building of the tree) is followed by a
// search of each subdirectory in name order; a search for the files of a
// directory (the walk) is followed by the walk of its subdirectories in
// the reverse of their name order, as the tree's sibling lists hold them.
// Only searches with a wildcard steer the read-ahead; a one-name lookup
// (an existence test) leaves it alone. What the build's searches take is
// kept for the walk (listings.h), which then mostly needs no read-ahead:
// the read-ahead serves the build, and the walk where a listing was not
// kept.
//
// What is read ahead is held in a bounded window of directories (at most
// 64, fewer where the limit on open descriptors is low: read_ahead_window,
// descriptors.h), and is dropped once the walk has gone past it. The
// program sees its own changes at once (changes.h): a listing that one of
// them touched since it was read is not used (a search going on with it
// describes its entries afresh), while the listings of every other
// directory serve on. So a copy, whose changes all fall in its destination,
// keeps the read-ahead for its source. A change whose reach can't be told
// so (a child run, a file with more than one name) drops all that was read
// ahead (invalidate_listings), and the walk reads for itself from then on.
// Changes that other programs make while the walk goes on are seen as they
// were when the directory was read ahead: at most the window's length of
// the walk before its search, where without read-ahead they are seen as
// they were at the search. A directory is read ahead relative to its
// parent's open directory and never through a symbolic link, as every
// search reads one.
//
// The workers, worker_threads() of them (process/threads.h), block every
// signal, start with the first walk and live until the run ends: one
// with nothing to do waits, without spinning, until the walk hands it
// more; a change the program makes is told through the change counter
// (changes.h) and never stops them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/lookup/dirs.h"
#include "platform/host/searches/listings.h"

namespace host {

// Where a search stands in the walk the read-ahead foresaw, when it does.
struct WalkPlace {
    bool foreseen = false;
    std::uint64_t epoch = 0;
    std::vector<std::uint32_t> key;
};

// For a search with a wildcard of the subdirectory name (as the host
// spells it) of parent: the listing read ahead for it, with dir open on
// the directory, waiting for it when a worker is reading it just now; or
// nullptr, with place telling where the read-ahead meant to read it, if it
// did.
std::shared_ptr<const PreparedListing> take_prepared(const OpenDir& parent, std::string_view name, WalkPlace& place,
                                                     DirRef& dir);

// How many searches a listing read ahead served so far: for tests.
std::uint64_t read_ahead_served();

// Whether the workers have read every directory they were given and made
// every look (or none runs): for tests, which wait for it before they
// search.
bool read_ahead_idle();

// A search is done with a listing it took and the directory it searched
// (either may be null): let go later by a worker, while workers run,
// rather than by the search. Both are mostly the workers' own, whose
// memory is dearest to free for another thread.
void done_with(std::shared_ptr<const PreparedListing> listing, DirRef dir);

// After a search with a wildcard of dir that was not served from the
// read-ahead: the program will search these subdirectories next (given in
// name order), with this mask. The read-ahead goes on from there: below
// place where it was foreseen, else afresh.
void read_ahead_from(const DirRef& dir, const std::vector<std::string>& subdirs, unsigned mask,
                     const WalkPlace& place);

// Hands batch to the workers, which make its looks (listings.h) before
// they read further ahead; batch is left empty. False, batch untouched,
// when no worker runs or may run for it.
bool look_ahead(LookBatch& batch);

// Ends the workers and drops what they read; the next walk starts them
// again. At exit, and for tests.
void stop_read_ahead();

}  // namespace host
