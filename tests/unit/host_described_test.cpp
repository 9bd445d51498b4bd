// The description a search served, taken by the open and the removal of
// the entry that follow it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/host/core/errors.h"
#include "platform/host/entries/attributes.h"
#include "platform/host/entries/fileops.h"
#include "platform/host/lookup/described.h"
#include "platform/host/searches/search.h"
#include "unit/support/fileops_results.h"
#include "unit/support/host_tree.h"

namespace {

class HostDescribed : public testsupport::DriveTest {
protected:
    // Starts a search of spec for every kind of entry but directories and
    // serves its entries up to and including name.
    void serve_up_to(const std::string& spec, const std::string& name) {
        index = 0;
        ASSERT_EQ(testsupport::into(host::DirSearch::start(spec, host::kHidden | host::kSystem | host::kReadOnly), search), 0);
        host::FoundEntry e;
        while (search->next(index, e))
            if (e.name == name) return;
        FAIL() << name << " was not served";
    }
    // The attributes the status query tells of what opening path for
    // reading gives; -1 when it can't be opened.
    static int opened_attributes(const char* path) {
        host::OpenRequest request;
        host::OpenResult opened;
        if (testsupport::into(host::open_entry(path, request), opened) != 0) return -1;
        host::FileStatus status;
        int rc = testsupport::into(host::file_status(opened.fd), status);
        host::code_of(host::close_file(opened.fd, false));
        return rc == 0 ? static_cast<int>(status.attributes) : -1;
    }
    std::unique_ptr<host::DirSearch> search;
    std::uint32_t index = 0;
};

TEST_F(HostDescribed, TheOpenTakesWhatTheSearchServedWhileTheFileIsAsDescribed) {
    bool xattrs = tree.xattrs_supported();
    for (const char* name : {"d/a", "d/b", "d/c"}) tree.write(name, "data");
    map_c();
    serve_up_to("C:\\D\\*.*", "a");
    std::uint64_t taken = host::served_taken();
    EXPECT_EQ(opened_attributes("C:\\D\\A"), host::kArchive);
    EXPECT_EQ(host::served_taken(), taken + 1) << "(a, as served)";

    // Another program changes b after the search served it: its change
    // time moved, so the open describes it afresh.
    serve_up_to("C:\\D\\*.*", "b");
    if (xattrs) {
        ASSERT_TRUE(tree.set_dosattrib("d/b", "0x22"));
        EXPECT_EQ(opened_attributes("C:\\D\\B"), host::kArchive | host::kHidden);
    } else {
        ASSERT_EQ(::chmod(tree.path("d/b").c_str(), 0444), 0);
        EXPECT_EQ(opened_attributes("C:\\D\\B"), host::kArchive | host::kReadOnly);
    }
    EXPECT_EQ(host::served_taken(), taken + 1) << "(b, changed since)";

    // The program's own change in the directory: nothing served there holds.
    serve_up_to("C:\\D\\*.*", "c");
    ASSERT_EQ(host::code_of(host::make_dir("C:\\D\\NEW")), 0);
    EXPECT_EQ(opened_attributes("C:\\D\\C"), host::kArchive);
    EXPECT_EQ(host::served_taken(), taken + 1) << "(c, after a change there)";
    // Only the entry served is described: another of the same directory isn't.
    serve_up_to("C:\\D\\*.*", "a");
    EXPECT_EQ(opened_attributes("C:\\D\\C"), host::kArchive);
    EXPECT_EQ(host::served_taken(), taken + 1) << "(c, not the one served)";
}

// The open of the file a search has just served takes the search's word
// that the name is there: it looks no name up. A name equal but for case
// that another program makes beside it afterwards is seen by the next
// lookup of the name, as a clash; a file removed meanwhile is not found.
TEST_F(HostDescribed, TheOpenOfTheFileJustServedLooksNoNameUp) {
    tree.write("d/a", "data");
    tree.write("d/b", "data");
    map_c();
    serve_up_to("C:\\D\\*.*", "a");
    tree.write("d/A", "other");
    EXPECT_EQ(opened_attributes("C:\\D\\a"), host::kArchive);
    serve_up_to("C:\\D\\*.*", "b");
    EXPECT_EQ(opened_attributes("C:\\D\\a"), -1) << "(not the one served: looked up, a clash)";

    serve_up_to("C:\\D\\*.*", "b");
    ASSERT_EQ(::unlink(tree.path("d/b").c_str()), 0);
    host::OpenRequest request;
    host::OpenResult opened;
    EXPECT_EQ(testsupport::into(host::open_entry("C:\\D\\b", request), opened), host::kFileNotFound);
}

TEST_F(HostDescribed, TheRemovalTakesWhatTheSearchServed) {
    tree.write("d/a", "1");
    tree.write("d/ro", "2", 0444);
    tree.write("d/z", "3");
    tree.mkdir("d/sub");
    map_c();
    std::uint64_t taken = host::served_taken();
    serve_up_to("C:\\D\\*.*", "a");
    EXPECT_EQ(host::code_of(host::remove_file("C:\\D\\A")), 0);
    EXPECT_FALSE(tree.exists("d/a"));
    serve_up_to("C:\\D\\*.*", "ro");
    EXPECT_EQ(host::code_of(host::remove_file("C:\\D\\RO")), host::kAccessDenied);
    EXPECT_TRUE(tree.exists("d/ro"));
    EXPECT_EQ(host::served_taken(), taken + 2);

    // The directory, served by the search of its parent.
    ASSERT_EQ(testsupport::into(host::DirSearch::start("C:\\D\\*.*", host::kDirectory), search), 0);
    host::FoundEntry e;
    index = 0;
    while (search->next(index, e) && e.name != "sub") {
    }
    ASSERT_EQ(e.name, "sub");
    EXPECT_EQ(host::code_of(host::remove_dir("C:\\D\\SUB")), 0);
    EXPECT_FALSE(tree.exists("d/sub"));
    EXPECT_EQ(host::served_taken(), taken + 3);
}

// A search that describes its directory whole (one of a tree's build)
// goes on through the program's removals there: what it serves after them
// is what remains, nothing the program removed ahead of it.
TEST_F(HostDescribed, AfterTheProgramsRemovalsTheSearchServesWhatRemains) {
    for (const char* name : {"d/a", "d/b", "d/c", "d/e"}) tree.write(name, "1");
    tree.mkdir("d/sub");
    map_c();
    ASSERT_EQ(testsupport::into(host::DirSearch::start("C:\\D\\*.*", host::kDirectory | host::kHidden | host::kSystem), search), 0);
    host::FoundEntry e;
    std::vector<std::string> served;
    while (search->next(index, e)) {
        served.emplace_back(e.name);
        if (e.name == "a") {
            ASSERT_EQ(host::code_of(host::remove_file("C:\\D\\C")), 0);  // ahead of the search
            ASSERT_EQ(host::code_of(host::remove_file("C:\\D\\A")), 0);
        } else if (e.name == "b" || e.name == "e") {
            EXPECT_EQ(host::code_of(host::remove_file(std::string("C:\\D\\") + std::string(e.name))), 0) << e.name;
        }
    }
    EXPECT_EQ(served, (std::vector<std::string>{".", "..", "a", "b", "e", "sub"}));
    EXPECT_FALSE(tree.exists("d/b"));
    EXPECT_FALSE(tree.exists("d/e"));
}

// What stands under the name when the removal comes is what unlinkat
// meets: a link swapped in is removed as the link, a directory swapped for
// a file is not removed as a file, and nothing the link leads to goes.
TEST_F(HostDescribed, AnEntrySwappedAfterTheSearchLeadsNowhereOutside) {
    tree.write("outside/keep", "x");
    tree.write("drive/d/f", "1");
    tree.write("drive/d/g", "2");
    map("C=" + tree.path("drive"));
    std::uint64_t taken = host::served_taken();

    serve_up_to("C:\\D\\*.*", "f");
    ASSERT_EQ(::unlink(tree.path("drive/d/f").c_str()), 0);
    tree.symlink(tree.path("outside/keep"), "drive/d/f");
    EXPECT_EQ(host::code_of(host::remove_file("C:\\D\\F")), 0);
    EXPECT_FALSE(tree.exists("drive/d/f"));
    EXPECT_EQ(tree.content("outside/keep"), "x");

    serve_up_to("C:\\D\\*.*", "g");
    ASSERT_EQ(::unlink(tree.path("drive/d/g").c_str()), 0);
    tree.mkdir("drive/d/g");
    EXPECT_NE(host::code_of(host::remove_file("C:\\D\\G")), 0);
    EXPECT_TRUE(tree.exists("drive/d/g"));
    EXPECT_EQ(host::served_taken(), taken + 2);
}

}  // namespace
