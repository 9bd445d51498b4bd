// The directory search that both systems' find-first and find-next run on.
//
// A search names a DOS directory path followed by a name pattern
// ("C:\SRC\*.C"). The directory is reached as every lookup reaches one,
// through the drive's cursor (dirs.h), never through a link. Starting a
// search reads the directory once and keeps only the names that match the
// pattern, in name order (nameorder.h; names equal but for case carry the
// system attribute), with "." and ".." first in any directory other than
// a drive's root. A directory the host refuses to list is reported on
// standard error, once. The attributes, stamps and size of an entry are
// looked up only when the search reaches it, and entries the mask
// excludes are passed over there; a search that takes a listing read
// ahead (readahead.h) takes them as read then, until the program changes
// anything, and from then on looks them up as it reaches them too. A
// search of a tree's build (a wildcard, a mask that holds the directory
// bit) that reads its directory itself describes every entry at once
// instead, as the read-ahead does; what the build's searches described is
// kept for the walk's searches of the same directories (listings.h).
//
// The searches of a tree's build that leave out system entries count what
// they pass over that the systems can't have, once per entry: each
// directory of the tree is listed so once in a run, while the walk's own
// searches and the existence tests count nothing. Read ahead or not, the
// search counts as it goes through its listing, so the counts come out
// the same.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/lookup/dirs.h"
#include "platform/host/searches/passed.h"
#include "platform/host/lookup/paths.h"
#include "platform/host/searches/readahead.h"

namespace host {

// An entry a search found: its figures (described.h), and what else it hands on.
struct FoundEntry : FoundFigures {
    std::string_view name;  // valid until the search moves on or ends
    unsigned attributes = 0;
    std::uint32_t size = 0;       // low 32 bits; 0 for anything but a file
    std::uint64_t whole_size = 0;  // the size in full; 0 for anything but a file
};


// Forgets which unreadable directories were reported, so that they are
// reported again: for tests, which set up one tree after another.
void forget_reported_directories();

class DirSearch {
public:
    // A search, possibly of no entries; the verdict ENOTDIR ("path not
    // found") when the directory doesn't exist, isn't one (a symbolic link
    // isn't) or its drive isn't mapped; the errno of why when it can't be
    // opened or read.
    static OrErrno<std::unique_ptr<DirSearch>> start(std::string_view search_path, unsigned mask);

    ~DirSearch();
    DirSearch(const DirSearch&) = delete;
    DirSearch& operator=(const DirSearch&) = delete;

    // The first entry at or after index that the mask admits and that
    // still exists; index moves past it. False at the end.
    bool next(std::uint32_t& index, FoundEntry& out);

    // Names in the listing, before the mask is applied.
    std::uint32_t listed() const { return static_cast<std::uint32_t>(items_.size()) + taken_whole_; }

private:
    DirSearch() = default;

    struct Item {
        std::uint32_t offset;  // into pool_ (or, when described, the listing's pool), NUL-terminated there
        std::uint16_t length;
        std::uint8_t known;    // bits already known from the listing
        bool dots;             // "." or ".."
        std::uint8_t type;     // the listing's type field (DT_UNKNOWN where it told none)
        bool clash;            // one of names equal but for case
        std::uint32_t described;  // its entry in prepared_, or kUndescribed
    };
    static constexpr std::uint32_t kUndescribed = 0xFFFFFFFF;

    // The room for names and items is handed from one search to the next
    // (within a bound): the walk's searches, one per directory, and the
    // existence tests, one per file, allocate none for their listings.
    void take_spare_room();
    void give_back_room();
    friend struct Searches;  // search.cpp: what the searches keep, that room among it

    // The steps of start, after the directory is open.
    Status fill(const DosPath& dir, std::string_view pattern, bool walk, bool build, const WalkPlace& place);
    void add(std::string_view name, unsigned known, bool dots, unsigned char type);
    bool look_up_one(std::string_view pattern);
    Status rewind_or_report(const DosPath& dir);
    Status read_matching(const DosPath& dir, std::string_view pattern, bool every, bool walk, const WalkPlace& place);
    void sort_marking_clashes();
    void add_dots(const struct stat* self, std::string_view pattern);
    void lead_with_dots(std::string_view pattern);

    void take_listing(const struct stat* self, std::string_view pattern, bool every);
    bool describe_for_walk(const DosPath& dir, std::string_view pattern, bool every, const WalkPlace& place);
    // Whether the entry prepared_ describes may be taken as described
    // (directory: it is a directory): the program changed nothing it says.
    bool described_holds(bool directory);
    bool holds_despite_removals(const DescribedEntry& d, std::string_view name) const;
    // Counts an entry that the mask passed over, when this search counts
    // and it is one the systems can't have; st where it was looked up.
    void note_passed(const Item& item, const char* name, std::string_view view, const EntryStat* st);
    // Hands the entry on, as described, to out.
    void serve(const Item& item, std::string_view name, unsigned attributes, const EntryStat& st,
               const FoundFigures& figures, FoundEntry& out) const;

    DirRef dir_;           // the directory searched, open
    std::shared_ptr<const PreparedListing> prepared_;  // read ahead for this search, if it was
    // Whether what prepared_ says of its files, and of its directories,
    // still holds, as of changes_made() at checked_at_.
    bool checked_ = false;
    std::uint64_t checked_at_ = 0;
    bool files_hold_ = false;
    bool directories_hold_ = false;
    EntryStat self_;       // the directory's own, for "." and ".."
    unsigned mask_ = 0;
    bool counts_ = false;  // a search of the tree's build
    std::string pool_;     // matching names
    std::vector<Item> items_;
    // Entries of prepared_ that follow items_ in the listing, taken as
    // they stand, every one (no item is made for them): the walk's own
    // searches match every name.
    std::uint32_t taken_whole_ = 0;
    // The item for entry i of prepared_.
    Item item_of_prepared(std::uint32_t i) const;
};

}  // namespace host
