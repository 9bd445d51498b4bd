// DOS paths: normalising them and resolving them to host paths.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/host/core/errors.h"
#include "platform/host/lookup/drives.h"
#include "platform/host/lookup/paths.h"
#include "unit/support/host_tree.h"

namespace {

using host::Presence;

class HostPaths : public testsupport::DriveTest {};

TEST_F(HostPaths, NormalisesAgainstEachDrivesCurrentDirectory) {
    tree.mkdir("WORK/SUB");
    tree.mkdir("d/Data");
    map("C=" + tree.root() + ":\\WORK\\SUB;D=" + tree.path("d") + ":\\Data");
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"C:\\..\\..", "C:\\"},
        {"..\\..\\..\\..", "C:\\"},
        {"..\\X", "C:\\WORK\\X"},
        {"\\A\\.\\B\\..\\C", "C:\\A\\C"},
        {"\\..\\A", "C:\\A"},
        {"x", "C:\\WORK\\SUB\\x"},
        {"", "C:\\WORK\\SUB"},
        {".", "C:\\WORK\\SUB"},
        {"C:", "C:\\WORK\\SUB"},
        {"C:\\", "C:\\"},
        {"\\", "C:\\"},
        {"D:File.TXT", "D:\\Data\\File.TXT"},
        {"d:\\MiXeD\\case", "D:\\MiXeD\\case"},
        {"C:/A//B/", "C:\\A\\B"},
        {"E:\\A", "E:\\A"},  // an unmapped drive still has a path
        {"E:A", "E:\\A"},
    };
    for (const Case& c : cases) EXPECT_EQ(host::normalise(c.in).text(), c.out) << c.in;
}

// The directory of a path that names its drive and root is taken apart
// once for the paths of its entries that follow: whatever came before, a
// path normalises as it would alone, and one that leans on the current
// drive or directory goes by them as they are now.
TEST_F(HostPaths, PathsOfOneDirectoryNormaliseAsAloneWhateverCameBefore) {
    tree.mkdir("WORK/SUB");
    tree.mkdir("d");
    map("C=" + tree.root() + ":\\WORK\\SUB;D=" + tree.path("d"));
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"C:\\A\\B\\F1", "C:\\A\\B\\F1"},
        {"C:\\A\\B\\F2", "C:\\A\\B\\F2"},
        {"C:\\A\\B\\", "C:\\A\\B"},
        {"C:\\A\\B\\..", "C:\\A"},
        {"C:\\A\\B\\.", "C:\\A\\B"},
        {"C:\\A\\B\\..\\F", "C:\\A\\F"},
        {"c:\\A\\B\\F3", "C:\\A\\B\\F3"},
        {"C:/A/B/F4", "C:\\A\\B\\F4"},
        {"D:\\A\\B\\F5", "D:\\A\\B\\F5"},
        {"C:A\\B\\F6", "C:\\WORK\\SUB\\A\\B\\F6"},
        {"\\A\\B\\F7", "C:\\A\\B\\F7"},
        {"A\\B\\F8", "C:\\WORK\\SUB\\A\\B\\F8"},
        {"C:\\", "C:\\"},
        {"C:\\F9", "C:\\F9"},
    };
    for (int round = 0; round < 2; ++round)
        for (const Case& c : cases) EXPECT_EQ(host::normalise(c.in).text(), c.out) << c.in << " (round " << round << ")";
    ASSERT_EQ(host::code_of(host::select_drive(3)), 0);
    EXPECT_EQ(host::normalise("\\A\\B\\F7").text(), "D:\\A\\B\\F7");
    EXPECT_EQ(host::normalise("A\\B\\F8").text(), "D:\\A\\B\\F8");
    EXPECT_EQ(host::normalise("C:\\A\\B\\F1").text(), "C:\\A\\B\\F1");
}

TEST_F(HostPaths, ResolvesWithoutRegardToCase) {
    tree.mkdir("Data");
    tree.write("Data/Readme.TXT");
    tree.mkdir("lower/inner");
    // Three spellings of one name: none of them is reached, not even by
    // its exact spelling, and nothing below them.
    tree.mkdir("abc/below");
    tree.write("Abc");
    tree.write("aBc");
    map_c();
    struct Case {
        const char* in;
        Presence presence;
        const char* host;
    } cases[] = {
        {"C:\\DATA\\README.txt", Presence::kFound, "Data/Readme.TXT"},
        {"C:\\data\\readme.txt", Presence::kFound, "Data/Readme.TXT"},
        {"C:\\LOWER\\INNER", Presence::kFound, "lower/inner"},
        {"C:\\Abc", Presence::kClash, "Abc"},
        {"C:\\abc", Presence::kClash, "abc"},
        {"C:\\ABC", Presence::kClash, "ABC"},
        {"C:\\abc\\below", Presence::kUnreached, "abc/below"},
        {"C:\\ABC\\NEW", Presence::kUnreached, "ABC/NEW"},
        // What no DOS name can hold reaches nothing either.
        {"C:\\DA*A", Presence::kUnreached, "DA*A"},
        {"C:\\D?TA\\README.TXT", Presence::kUnreached, "D?TA/README.TXT"},
        {"C:\\Data\\a|b", Presence::kUnreached, "Data/a|b"},
    };
    for (const Case& c : cases) {
        host::HostPath h = host::resolve(c.in);
        EXPECT_EQ(h.presence, c.presence) << c.in;
        EXPECT_EQ(h.path, tree.path(c.host)) << c.in;
    }
    EXPECT_EQ(host::code_of(host::found_status(host::resolve("C:\\Abc"))), 5);
}

TEST_F(HostPaths, MissingComponentsKeepTheirSpelling) {
    tree.mkdir("Data");
    tree.write("plain.txt");
    map_c();
    host::HostPath h = host::resolve("C:\\DATA\\NewFile.TXT");
    EXPECT_EQ(h.presence, Presence::kLastMissing);
    EXPECT_EQ(h.path, tree.path("Data/NewFile.TXT"));

    h = host::resolve("C:\\Nope\\Deeper\\X");
    EXPECT_EQ(h.presence, Presence::kUnreached);
    EXPECT_EQ(h.path, tree.path("Nope/Deeper/X"));

    // A file on the way is no directory.
    h = host::resolve("C:\\PLAIN.TXT\\X");
    EXPECT_EQ(h.presence, Presence::kUnreached);

    EXPECT_EQ(host::code_of(host::found_status(host::resolve("C:\\PLAIN.TXT"))), 0);
    EXPECT_EQ(host::code_of(host::found_status(host::resolve("C:\\DATA\\NewFile.TXT"))), 2);
    EXPECT_EQ(host::code_of(host::found_status(host::resolve("C:\\Nope\\Deeper\\X"))), 3);
    EXPECT_EQ(host::code_of(host::found_status(host::resolve("C:\\PLAIN.TXT\\X"))), 3);
}

TEST_F(HostPaths, NoPathLeavesTheDrive) {
    tree.mkdir("inside/Data");
    tree.write("inside/Data/file");
    tree.write("secret");
    map("C=" + tree.path("inside"));

    host::HostPath h = host::resolve("C:\\..\\..\\secret");
    EXPECT_EQ(h.presence, Presence::kLastMissing);
    EXPECT_EQ(h.path, tree.path("inside/secret"));

    h = host::resolve("C:\\..");
    EXPECT_EQ(h.presence, Presence::kFound);
    EXPECT_TRUE(h.is_root);
    EXPECT_EQ(h.path, tree.path("inside"));
}

TEST_F(HostPaths, SymbolicLinksAreNeverPassedThrough) {
    tree.mkdir("drive/Data");
    tree.write("drive/Data/file");
    tree.write("outside");
    tree.symlink(tree.path("drive/Data"), "drive/inlink");
    tree.symlink(tree.root(), "drive/uplink");
    map("C=" + tree.path("drive"));

    EXPECT_EQ(host::resolve("C:\\INLINK\\FILE").presence, Presence::kUnreached);
    EXPECT_EQ(host::resolve("C:\\UPLINK\\OUTSIDE").presence, Presence::kUnreached);
    // As a last component the link is found, as the link itself.
    host::HostPath h = host::resolve("C:\\UPLINK");
    EXPECT_EQ(h.presence, Presence::kFound);
    EXPECT_TRUE(S_ISLNK(h.st.st_mode));
}

// A directory described by its parent is opened only when asked for;
// where its name stands for another directory by then, it has no
// descriptor, and it says why rather than leaving it to errno.
TEST_F(HostPaths, ADirectoryOpenedLateSaysWhyItCantBeHad) {
    tree.mkdir("Data/Sub");
    tree.mkdir("Data/Kept");
    map_c();
    host::HostPath sub = host::resolve("C:\\DATA\\SUB");
    host::HostPath kept = host::resolve("C:\\DATA\\KEPT");
    ASSERT_EQ(sub.presence, Presence::kFound);
    ASSERT_EQ(kept.presence, Presence::kFound);
    ASSERT_EQ(std::rename(tree.path("Data/Sub").c_str(), tree.path("Data/Old").c_str()), 0);
    tree.mkdir("Data/Sub");

    host::DirRef swapped = host::OpenDir::described(sub.parent, sub.name, sub.st);
    EXPECT_EQ(swapped->fd(), -1);
    host::Status why = swapped->usable();
    ASSERT_FALSE(why.ok());
    EXPECT_EQ(why.error(), ENOENT);
    EXPECT_FALSE(why.why().by_host());
    EXPECT_EQ(swapped->rewind().error(), ENOENT);
    EXPECT_FALSE(swapped->readable());

    host::DirRef same = host::OpenDir::described(kept.parent, kept.name, kept.st);
    EXPECT_TRUE(same->usable().ok());
    EXPECT_TRUE(same->rewind().ok());
    EXPECT_TRUE(same->rewind().ok());
}

TEST_F(HostPaths, UnmappedOrMissingDrives) {
    // D:'s folder is there at start, as the map must have it, and then goes.
    tree.mkdir("gone");
    map("C=" + tree.root() + ";D=" + tree.path("gone"));
    ASSERT_EQ(host::drive_map_error(), nullptr);
    ASSERT_EQ(::rmdir(tree.path("gone").c_str()), 0);
    EXPECT_EQ(host::resolve("E:\\X").presence, Presence::kUnreached);
    EXPECT_EQ(host::code_of(host::found_status(host::resolve("E:\\X"))), 3);
    EXPECT_EQ(host::resolve("D:\\").presence, Presence::kUnreached);
    EXPECT_EQ(host::resolve("D:\\X").presence, Presence::kUnreached);
}

TEST_F(HostPaths, LookupsFollowRenamesAndRemovals) {
    tree.mkdir("Data");
    map_c();
    // Each change is dated apart, as changes seen at different times are;
    // what a lookup remembers of a directory holds only while it is unchanged.
    std::time_t when = std::time(nullptr) - 3600;
    auto settle = [&] { tree.set_mtime("", when += 10); };
    settle();
    EXPECT_EQ(host::resolve("C:\\DATA").path, tree.path("Data"));
    EXPECT_EQ(host::resolve("C:\\DATA").path, tree.path("Data"));
    ASSERT_EQ(std::rename(tree.path("Data").c_str(), tree.path("dAtA").c_str()), 0);
    settle();
    EXPECT_EQ(host::resolve("C:\\DATA").path, tree.path("dAtA"));
    ASSERT_EQ(::rmdir(tree.path("dAtA").c_str()), 0);
    settle();
    EXPECT_EQ(host::resolve("C:\\DATA").presence, Presence::kLastMissing);
    EXPECT_EQ(host::resolve("C:\\DATA").presence, Presence::kLastMissing);
    tree.mkdir("DaTa");
    EXPECT_EQ(host::resolve("C:\\DATA").path, tree.path("DaTa"));
    // A change just now, in the same second as the lookup, is seen too:
    // two spellings now clash.
    tree.mkdir("DATa");
    EXPECT_EQ(host::resolve("C:\\DATA").presence, Presence::kClash);
}

}  // namespace
