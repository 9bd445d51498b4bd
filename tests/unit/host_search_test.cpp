// The directory search that find-first and find-next of both systems run on.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/entries/attributes.h"
#include "platform/host/core/errors.h"
#include "platform/host/entries/fileops.h"
#include "platform/host/lookup/paths.h"
#include "platform/host/process/threads.h"
#include "platform/host/searches/listings.h"
#include "platform/host/searches/readahead.h"
#include "platform/host/searches/search.h"
#include "unit/support/fileops_results.h"
#include "unit/support/host_tree.h"
#include "unit/support/proc_watch.h"

namespace {

class HostSearch : public testsupport::DriveTest {
protected:
    // The names a search gives, in order; "!" and the code when it can't start.
    std::vector<std::string> names(const std::string& spec, unsigned mask) {
        std::unique_ptr<host::DirSearch> search;
        int rc = testsupport::into(host::DirSearch::start(spec, mask), search);
        if (rc != 0) return {"!" + std::to_string(rc)};
        std::vector<std::string> out;
        std::uint32_t index = 0;
        host::FoundEntry e;
        while (search->next(index, e)) out.emplace_back(e.name);
        return out;
    }
    using Names = std::vector<std::string>;

    // Waits, within a bound, until the read-ahead has read all it was
    // given: what a search takes next was read ahead, if the read-ahead runs.
    static void let_read_ahead_settle() {
        for (int tries = 0; tries < 10000 && !host::read_ahead_idle(); ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(host::read_ahead_idle());
    }
    static bool reads_ahead() { return host::worker_threads() > 0; }
};

TEST_F(HostSearch, NameOrderWithDotsFirstBelowTheRoot) {
    for (const char* name : {"b.txt", "A.txt", "a.TXT", "_under", "Zeta", "10", "9"})
        tree.write(name);
    tree.mkdir("sub");
    tree.write("sub/y");
    tree.write("sub/X");
    map_c();
    EXPECT_EQ(names("C:\\*.*", 0x10), (Names{"10", "9", "b.txt", "sub", "Zeta", "_under"}))
        << "(listed as at a drive's root: no dots)";
    // Names equal but for case are system entries, in name order too.
    EXPECT_EQ(names("C:\\*.*", 0x14), (Names{"10", "9", "A.txt", "a.TXT", "b.txt", "sub", "Zeta", "_under"}));
    EXPECT_EQ(names("C:\\SUB\\*.*", 0x10), (Names{".", "..", "X", "y"}));
    // The dots are directories: a search for files doesn't give them, and
    // they match the pattern like any name.
    EXPECT_EQ(names("C:\\SUB\\*.*", 0), (Names{"X", "y"}));
    EXPECT_EQ(names("C:\\SUB\\?", 0x10), (Names{".", "X", "y"}));
}

TEST_F(HostSearch, RootOfADriveBelowTheHostRootHasNoDots) {
    tree.mkdir("drive/inner");
    map("C=" + tree.path("drive") + ";D=" + tree.path("drive/inner"));
    EXPECT_EQ(names("D:\\*.*", 0x10), Names{});
    EXPECT_EQ(names("C:\\INNER\\*.*", 0x10), (Names{".", ".."}));
}

TEST_F(HostSearch, MaskAdmitsHiddenSystemAndDirectoriesOnlyWhenAsked) {
    if (!tree.xattrs_supported()) GTEST_SKIP() << "the file system refuses user extended attributes";
    tree.write("plain");
    tree.write("readonly", "", 0444);
    tree.write("archived");
    tree.write("hidden");
    tree.write("system");
    tree.write("hidsys");
    tree.mkdir("dir");
    tree.mkdir("hdir");
    ASSERT_TRUE(tree.set_dosattrib("plain", "0x0"));
    ASSERT_TRUE(tree.set_dosattrib("hidden", "0x22"));
    ASSERT_TRUE(tree.set_dosattrib("system", "0x24"));
    ASSERT_TRUE(tree.set_dosattrib("hidsys", "0x06"));
    ASSERT_TRUE(tree.set_dosattrib("hdir", "0x02"));
    map_c();
    struct Case {
        unsigned mask;
        Names names;
    } cases[] = {
        {0x00, {"archived", "plain", "readonly"}},
        {0x01, {"archived", "plain", "readonly"}},
        {0x20, {"archived", "plain", "readonly"}},
        {0x02, {"archived", "hidden", "plain", "readonly"}},
        {0x04, {"archived", "plain", "readonly", "system"}},
        {0x06, {"archived", "hidden", "hidsys", "plain", "readonly", "system"}},
        {0x10, {"archived", "dir", "plain", "readonly"}},
        {0x12, {"archived", "dir", "hdir", "hidden", "plain", "readonly"}},
        {0x16, {"archived", "dir", "hdir", "hidden", "hidsys", "plain", "readonly", "system"}},
    };
    for (const Case& c : cases) EXPECT_EQ(names("C:\\*.*", c.mask), c.names) << "mask " << c.mask;
}

TEST_F(HostSearch, SystemEntriesOnlyWithTheSystemBit) {
    tree.write("file");
    tree.mkdir("dir");
    tree.symlink("file", "link");
    tree.symlink("dir", "dirlink");
    tree.fifo("fifo");
    tree.write("bad:name");
    tree.mkdir("bad?dir");
    map_c();
    EXPECT_EQ(names("C:\\*.*", 0x12), (Names{"dir", "file"}));
    // A link to a directory is a link, not a directory.
    EXPECT_EQ(names("C:\\*.*", 0x04), (Names{"bad:name", "dirlink", "fifo", "file", "link"}));
    EXPECT_EQ(names("C:\\*.*", 0x14),
              (Names{"bad:name", "bad?dir", "dir", "dirlink", "fifo", "file", "link"}));
}

TEST_F(HostSearch, WhatCantBeSearched) {
    tree.mkdir("dir");
    tree.write("file");
    tree.symlink("dir", "link");
    // D:'s folder is there at start, as the map must have it, and then goes.
    tree.mkdir("missing");
    map("C=" + tree.root() + ";D=" + tree.path("missing"));
    ASSERT_EQ(host::drive_map_error(), nullptr);
    ASSERT_EQ(::rmdir(tree.path("missing").c_str()), 0);
    EXPECT_EQ(names("C:\\NONE\\*.*", 0x16), Names{"!3"});
    EXPECT_EQ(names("C:\\FILE\\*.*", 0x16), Names{"!3"});
    EXPECT_EQ(names("C:\\LINK\\*.*", 0x16), Names{"!3"});
    EXPECT_EQ(names("D:\\*.*", 0x16), Names{"!3"});
    EXPECT_EQ(names("Q:\\*.*", 0x16), Names{"!3"});
    // A directory that exists but holds no match is an empty search.
    EXPECT_EQ(names("C:\\DIR\\*.NONE", 0x16), Names{});
    EXPECT_EQ(names("C:\\DIR\\", 0x16), Names{});
}

TEST_F(HostSearch, SpecsAreDosPaths) {
    tree.mkdir("Work/Sub");
    tree.write("Work/a.c");
    tree.write("Work/b.h");
    map("C=" + tree.root() + ":\\WORK");
    EXPECT_EQ(names("*.C", 0), Names{"a.c"});
    EXPECT_EQ(names("C:*.H", 0), Names{"b.h"});
    EXPECT_EQ(names("SUB\\..\\*.*", 0), (Names{"a.c", "b.h"}));
    EXPECT_EQ(names("\\work\\a.C", 0), Names{"a.c"});
    EXPECT_EQ(names("C:/Work/*", 0), (Names{"a.c", "b.h"}));
    // Without a wildcard the name is still matched without regard to case;
    // two spellings of it are system entries, which only the system bit
    // finds.
    tree.write("Work/A.C");
    EXPECT_EQ(names("C:\\WORK\\a.c", 0), Names{});
    EXPECT_EQ(names("C:\\WORK\\a.c", 0x04), (Names{"A.C", "a.c"}));
}

TEST_F(HostSearch, EntriesGoneSinceTheListingArePassedOver) {
    tree.write("a");
    tree.write("b");
    tree.write("c");
    map_c();
    std::unique_ptr<host::DirSearch> search;
    ASSERT_EQ(testsupport::into(host::DirSearch::start("C:\\*.*", 0), search), 0);
    std::uint32_t index = 0;
    host::FoundEntry e;
    ASSERT_TRUE(search->next(index, e));
    EXPECT_EQ(e.name, "a");
    ASSERT_EQ(::unlink(tree.path("b").c_str()), 0);
    ASSERT_TRUE(search->next(index, e));
    EXPECT_EQ(e.name, "c");
    EXPECT_FALSE(search->next(index, e));
    EXPECT_EQ(search->listed(), 3u);
}

// What the program itself changes while a search goes on shows in that
// search whether its directory was read ahead or not.
TEST_F(HostSearch, ProgramsOwnChangesShowInASearchReadAhead) {
    tree.mkdir("sub");
    for (const char* name : {"a", "b", "c"}) tree.write(std::string("sub/") + name, "data");
    map_c();
    // The walk's search of the root reads its subdirectory ahead.
    EXPECT_EQ(names("C:\\*.*", 0x10), Names{"sub"});
    let_read_ahead_settle();
    const std::uint64_t served = host::read_ahead_served();
    std::unique_ptr<host::DirSearch> search;
    ASSERT_EQ(testsupport::into(host::DirSearch::start("C:\\sub\\*.*", 0), search), 0);  // as the walk spells it
    EXPECT_EQ(host::read_ahead_served(), served + (reads_ahead() ? 1 : 0));
    std::uint32_t index = 0;
    host::FoundEntry e;
    ASSERT_TRUE(search->next(index, e));
    EXPECT_EQ(e.name, "a");
    ASSERT_EQ(host::code_of(host::remove_file("C:\\SUB\\B")), 0);
    ASSERT_EQ(host::code_of(host::set_attributes("C:\\SUB\\C", host::kReadOnly)), 0);
    ASSERT_TRUE(search->next(index, e));
    EXPECT_EQ(e.name, "c");
    EXPECT_EQ(e.attributes & host::kReadOnly, host::kReadOnly);
    EXPECT_FALSE(search->next(index, e));
}

// The listings read ahead of directories that the program changes show
// the changes, whichever way they were made: by name, through an open
// file, or through another name of the same file; and a directory made
// in place of one read ahead is searched as it is. Each change falls in
// a directory of its own, which no other change touches.
TEST_F(HostSearch, ProgramsOwnChangesShowInListingsReadAhead) {
    for (const char* name : {"top/b1/f", "top/b2/g", "top/b3/h", "top/b4/inner/x", "top/b5/other/y", "top/c/h"})
        tree.write(name, "data");
    tree.mkdir("top/a");
    ASSERT_EQ(::link(tree.path("top/c/h").c_str(), tree.path("top/a/twin").c_str()), 0);
    tree.set_mtime("top/b4/inner", testsupport::utc(1991, 3, 14, 10, 22, 44));
    const host::DosStamp stamp = host::make_stamp(1991, 3, 14, 10, 22, 44);
    map_c();
    // The walk's search of top reads every directory below it ahead.
    EXPECT_EQ(names("C:\\TOP\\*.*", 0x10), (Names{".", "..", "a", "b1", "b2", "b3", "b4", "b5", "c"}));
    let_read_ahead_settle();
    const std::uint64_t served = host::read_ahead_served();

    auto write = [](const std::string& path, std::string_view data) {
        int fd = -1;
        ASSERT_EQ(testsupport::into(host::open_file(path, host::Access::kReadWrite), fd), 0) << path;
        std::size_t put = 0;
        EXPECT_EQ(host::code_of(host::write_file(fd, data.data(), data.size(), put)), 0);
        EXPECT_EQ(host::code_of(host::close_file(fd, true)), 0);
    };
    // The first entry a walk's search of dir finds after the directory entries.
    struct Found {
        std::string name;
        host::FoundEntry entry;
    };
    auto first = [](const std::string& dir, unsigned mask) {
        std::unique_ptr<host::DirSearch> search;
        Found found{"(none)", {}};
        if (testsupport::into(host::DirSearch::start(dir + "\\*.*", mask), search) != 0) return found;
        std::uint32_t index = 0;
        host::FoundEntry e;
        while (search->next(index, e)) {
            if (e.name[0] == '.') continue;
            found = Found{std::string(e.name), e};
            found.entry.name = {};  // the search's, gone with it
            break;
        }
        return found;
    };

    write("C:\\TOP\\B1\\F", "longer data");
    EXPECT_EQ(first("C:\\TOP\\b1", 0).entry.size, 11u);

    int fd = -1;
    ASSERT_EQ(testsupport::into(host::open_file("C:\\TOP\\B2\\G", host::Access::kReadWrite), fd), 0);
    host::DosStamp later = host::make_stamp(2001, 5, 6, 7, 8, 10);
    EXPECT_EQ(host::code_of(host::set_file_times(fd, nullptr, &later)), 0);
    EXPECT_EQ(host::code_of(host::close_file(fd, false)), 0);
    EXPECT_EQ(first("C:\\TOP\\b2", 0).entry.written, later);

    ASSERT_EQ(host::code_of(host::set_attributes("C:\\TOP\\B3\\H", host::kReadOnly)), 0);
    EXPECT_EQ(first("C:\\TOP\\b3", 0).entry.attributes & host::kReadOnly, host::kReadOnly);

    // A directory made in inner moves inner's own stamp, which b4 lists.
    ASSERT_EQ(host::code_of(host::make_dir("C:\\TOP\\B4\\INNER\\MADE")), 0);
    Found inner = first("C:\\TOP\\b4", 0x10);
    EXPECT_EQ(inner.name, "inner");
    EXPECT_NE(inner.entry.written, stamp);

    // other, read ahead with y in it, is renamed and another made in its place.
    ASSERT_EQ(host::code_of(host::rename_entry("C:\\TOP\\B5\\OTHER", "C:\\TOP\\B5\\GONE")), 0);
    ASSERT_EQ(host::code_of(host::make_dir("C:\\TOP\\B5\\OTHER")), 0);
    EXPECT_EQ(names("C:\\TOP\\b5\\OTHER\\*.*", 0x10), (Names{".", ".."}));

    // c\h is a\twin as well: written through that name, it shows in c.
    write("C:\\TOP\\A\\TWIN", "written as twin");
    EXPECT_EQ(first("C:\\TOP\\c", 0).entry.size, 15u);
    // Only b4's listing was taken as read ahead: every other search came
    // after a change in its own directory (or, the last, after one that
    // drops them all), and b4's entry for inner was described afresh.
    EXPECT_EQ(host::read_ahead_served(), served + (reads_ahead() ? 1 : 0));
}

// The listings a build of the tree took serve the walk's searches of the
// same directories, while they are as they were: not when another program
// changed one (its stamp moved), nor when the program itself did, nor
// beyond the budget.
TEST_F(HostSearch, WalkTakesTheListingsTheBuildRead) {
    for (const char* name : {"top/a/f", "top/b/g", "top/c/h", "top/d/i"}) tree.write(name, "data");
    map_c();
    // The searches of the tree's build: top, and each directory in it (read
    // ahead, where the read-ahead runs), named as the host spells them, as
    // the walk names what it found.
    auto build = [&] {
        EXPECT_EQ(names("C:\\top\\*.*", 0x10), (Names{".", "..", "a", "b", "c", "d"}));
        let_read_ahead_settle();
        for (const char* dir : {"a", "b", "c", "d"}) names(std::string("C:\\top\\") + dir + "\\*.*", 0x10);
    };
    const host::KeptCounts before = host::kept_counts();
    build();
    EXPECT_EQ(host::kept_counts().kept, before.kept + 5);

    tree.write("top/b/new", "by another program");
    tree.set_mtime("top/b", testsupport::utc(1991, 3, 14, 10, 22, 44));
    ASSERT_EQ(host::code_of(host::remove_file("C:\\top\\C\\H")), 0);
    EXPECT_EQ(names("C:\\top\\a\\*.*", 0), Names{"f"});
    EXPECT_EQ(names("C:\\top\\b\\*.*", 0), (Names{"g", "new"}));
    EXPECT_EQ(names("C:\\top\\c\\*.*", 0), Names{});
    EXPECT_EQ(host::kept_counts().served, before.served + 1) << "(a, unchanged)";
    EXPECT_EQ(host::kept_counts().stale, before.stale + 2) << "(b and c, changed)";
    // A listing served to the walk is let go: d's and top's alone are left.
    EXPECT_EQ(names("C:\\top\\a\\*.*", 0), Names{"f"});
    EXPECT_EQ(host::kept_counts().served, before.served + 1);
    EXPECT_EQ(names("C:\\top\\d\\*.*", 0), Names{"i"});
    EXPECT_EQ(names("C:\\top\\*.*", 0), Names{});
    EXPECT_EQ(host::kept_counts().served, before.served + 3);
    EXPECT_EQ(host::kept_counts().bytes, 0u);

    // Beyond the budget nothing is kept, and the walk reads for itself.
    host::set_kept_budget(0);
    map_c();
    build();
    host::set_kept_budget(std::size_t{64} << 20);
    EXPECT_EQ(host::kept_counts().over, before.over + 5);
    EXPECT_EQ(names("C:\\top\\a\\*.*", 0), Names{"f"});
    EXPECT_EQ(host::kept_counts().served, before.served + 3);
}

// A directory of more entries than a listing read ahead holds is still
// described once by the build and served to the walk: what decides is
// whether the budget could keep it.
TEST_F(HostSearch, WalkTakesALargeListingTheBuildRead) {
    constexpr int kFiles = 9000;
    tree.mkdir("top/big");
    for (int i = 0; i < kFiles; ++i) tree.write("top/big/f" + std::to_string(i));
    map_c();
    names("C:\\top\\*.*", 0x10);
    let_read_ahead_settle();
    const host::KeptCounts before = host::kept_counts();
    EXPECT_EQ(names("C:\\top\\big\\*.*", 0x10).size(), std::size_t{kFiles + 2});  // and the dots
    EXPECT_EQ(host::kept_counts().kept, before.kept + 1);
    EXPECT_EQ(names("C:\\top\\big\\*.*", 0).size(), std::size_t{kFiles});
    EXPECT_EQ(host::kept_counts().served, before.served + 1);
}

// While workers run, the walk's searches of directories whose listings
// were kept compare what a worker saw of each, looking from its parent a
// little ahead of the walk, in the walk's order (the subdirectories in the
// reverse of their name order). Where the program itself changed the
// parent since, the search looks for itself; what it finds still serves.
TEST_F(HostSearch, WalkComparesWhatWasLookedAtAheadOfIt) {
    if (!reads_ahead()) GTEST_SKIP() << "no workers to look ahead";
    for (const char* name : {"top/a/f", "top/b/g", "top/c/h", "top/d/i"}) tree.write(name, "data");
    map_c();
    names("C:\\top\\*.*", 0x10);
    let_read_ahead_settle();
    for (const char* dir : {"a", "b", "c", "d"}) names(std::string("C:\\top\\") + dir + "\\*.*", 0x10);
    const host::KeptCounts before = host::kept_counts();

    // top's own search looks for itself, and sets the looks going below it.
    EXPECT_EQ(names("C:\\top\\*.*", 0), Names{});
    EXPECT_EQ(host::kept_counts().looked, before.looked);
    let_read_ahead_settle();
    EXPECT_EQ(names("C:\\top\\d\\*.*", 0), Names{"i"});
    EXPECT_EQ(host::kept_counts().looked, before.looked + 1);

    ASSERT_EQ(host::code_of(host::make_dir("C:\\top\\MADE")), 0);
    EXPECT_EQ(names("C:\\top\\c\\*.*", 0), Names{"h"});
    EXPECT_EQ(names("C:\\top\\b\\*.*", 0), Names{"g"});
    EXPECT_EQ(host::kept_counts().looked, before.looked + 1) << "(top changed since the looks)";
    EXPECT_EQ(host::kept_counts().served, before.served + 4);
    EXPECT_EQ(host::kept_counts().stale, before.stale);
}

// The walk's search of a directory whose listing was kept looks at the
// directory from its parent and opens it only when something needs its
// descriptor: a walk that only lists its entries holds none for it. One
// that another program put in its place since is never taken for the one
// looked at: what is done there is done in the directory then under the
// name, looked up afresh, as any lookup of that name would.
TEST_F(HostSearch, WalkServedFromAKeptListingOpensOnlyWhatItNeeds) {
    tree.write("top/a/f", "data");
    tree.write("top/b/g", "data");
    map_c();
    names("C:\\top\\*.*", 0x10);
    let_read_ahead_settle();
    names("C:\\top\\a\\*.*", 0x10);
    names("C:\\top\\b\\*.*", 0x10);
    host::stop_read_ahead();  // no worker opens or closes anything meanwhile
    const host::KeptCounts before = host::kept_counts();

    std::size_t held = testsupport::open_descriptors();
    std::unique_ptr<host::DirSearch> search;
    ASSERT_EQ(testsupport::into(host::DirSearch::start("C:\\top\\a\\*.*", 0), search), 0);
    std::uint32_t index = 0;
    host::FoundEntry e;
    ASSERT_TRUE(search->next(index, e));
    EXPECT_EQ(e.name, "f");
    EXPECT_EQ(host::kept_counts().served, before.served + 1);
    EXPECT_EQ(testsupport::open_descriptors(), held);
    search.reset();

    // b is swapped for another directory after its search began (the way
    // kept ended at top, so b's search is kept as its next level): what is
    // done in b then acts in the directory now named so, looked up afresh,
    // not in the one the search described, which the run never opened.
    EXPECT_EQ(host::resolve("C:\\top\\none\\x").presence, host::Presence::kUnreached);
    ASSERT_EQ(testsupport::into(host::DirSearch::start("C:\\top\\b\\*.*", 0), search), 0);
    EXPECT_EQ(host::kept_counts().served, before.served + 2);
    ASSERT_EQ(::rename(tree.path("top/b").c_str(), tree.path("top/old").c_str()), 0);
    tree.write("top/b/g", "new");
    ASSERT_EQ(host::code_of(host::remove_file("C:\\top\\b\\g")), 0);
    EXPECT_TRUE(tree.exists("top/old/g"));
    EXPECT_FALSE(tree.exists("top/b/g"));
}

TEST_F(HostSearch, EntryCarriesSizeAllocationAndStamps) {
    tree.write("file", std::string(1000, 'x'));
    tree.write("empty");
    tree.mkdir("dir");
    std::time_t when = testsupport::utc(1991, 3, 14, 10, 22, 44);
    tree.set_mtime("file", when);
    map_c();
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(tree.root().c_str(), &vfs), 0);
    std::uint32_t unit = static_cast<std::uint32_t>(vfs.f_frsize);

    std::unique_ptr<host::DirSearch> search;
    ASSERT_EQ(testsupport::into(host::DirSearch::start("C:\\*.*", 0x10), search), 0);
    std::uint32_t index = 0;
    host::FoundEntry e;
    ASSERT_TRUE(search->next(index, e));
    EXPECT_EQ(e.name, "dir");
    EXPECT_EQ(e.attributes, host::kDirectory);
    EXPECT_EQ(e.size, 0u);
    EXPECT_EQ(e.allocated, 0u);
    ASSERT_TRUE(search->next(index, e));
    EXPECT_EQ(e.name, "empty");
    EXPECT_EQ(e.size, 0u);
    EXPECT_EQ(e.allocated, 0u);
    ASSERT_TRUE(search->next(index, e));
    EXPECT_EQ(e.name, "file");
    EXPECT_EQ(e.attributes, host::kArchive);
    EXPECT_EQ(e.size, 1000u);
    EXPECT_EQ(e.allocated, (1000 + unit - 1) / unit * unit);
    EXPECT_EQ(e.written, host::make_stamp(1991, 3, 14, 10, 22, 44));
    EXPECT_EQ(e.accessed, host::make_stamp(1991, 3, 14, 10, 22, 44));
}

}  // namespace
