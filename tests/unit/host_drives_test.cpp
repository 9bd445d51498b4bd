// The drive map: reading RAMIX_DRIVES, the current drive and directories,
// and moving the process along with them.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <string>
#include <vector>

#include "platform/host/drives.h"
#include "platform/host/errors.h"
#include "platform/host/system.h"
#include "unit/support/host_tree.h"

namespace {

using testsupport::DriveTest;

TEST(HostDriveMap, ReadsGoodMaps) {
    struct Case {
        const char* text;
        std::vector<host::DriveSpec> specs;
    } cases[] = {
        {"C=/", {{2, "/", {}}}},
        {"c=/srv/dos/", {{2, "/srv/dos", {}}}},
        {"C=/srv/dos;D=/mnt/data:\\DATA\\SUB", {{2, "/srv/dos", {}}, {3, "/mnt/data", {"DATA", "SUB"}}}},
        // Empty entries are passed over; "." and ".." apply within the drive.
        {";A=/a;;Z=/z:\\x\\..\\..\\Y\\.;", {{0, "/a", {}}, {25, "/z", {"Y"}}}},
        {"D=/mnt/data:\\", {{3, "/mnt/data", {}}}},
        {"E=/with space/and;F=/x", {{4, "/with space/and", {}}, {5, "/x", {}}}},
    };
    for (const Case& c : cases) {
        std::vector<host::DriveSpec> got;
        std::string error;
        ASSERT_TRUE(host::parse_drive_map(c.text, got, error)) << c.text << ": " << error;
        ASSERT_EQ(got.size(), c.specs.size()) << c.text;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].drive, c.specs[i].drive) << c.text;
            EXPECT_EQ(got[i].root, c.specs[i].root) << c.text;
            EXPECT_EQ(got[i].cwd, c.specs[i].cwd) << c.text;
        }
    }
}

TEST(HostDriveMap, RefusesBadMapsNamingTheEntry) {
    struct Case {
        const char* text;
        const char* named;  // what the message must quote
    } cases[] = {
        {"C:/srv", "C:/srv"},
        {"C=srv/dos", "C=srv/dos"},
        {"C=/ok;D=relative", "D=relative"},
        {"CD=/x", "CD=/x"},
        {"=/x", "=/x"},
        {"1=/x", "1=/x"},
        {"C=", "C="},
        {"C=/a;c=/b", "c=/b"},
        {";;", ";;"},
    };
    for (const Case& c : cases) {
        std::vector<host::DriveSpec> got;
        std::string error;
        EXPECT_FALSE(host::parse_drive_map(c.text, got, error)) << c.text;
        EXPECT_NE(error.find(std::string("\"") + c.named + "\""), std::string::npos)
            << c.text << " gave: " << error;
        EXPECT_NE(error.find("RAMIX_DRIVES"), std::string::npos) << error;
        EXPECT_TRUE(got.empty());
    }
}

class HostDrives : public DriveTest {};

TEST_F(HostDrives, UnsetMapIsTheWholeFileSystemAsC) {
    set_env("RAMIX_DRIVES", nullptr);
    tree.mkdir("Work/Sub");
    ASSERT_EQ(::chdir(tree.path("Work/Sub").c_str()), 0);
    host::reset_for_tests();
    EXPECT_EQ(host::drive_map_error(), nullptr);
    EXPECT_EQ(host::current_drive(), 2);
    EXPECT_EQ(host::drive_bitmap(), 1u << 2);
    ASSERT_NE(host::drive(2), nullptr);
    EXPECT_EQ(host::drive(2)->root, "/");
    std::string expected = tree.path("Work/Sub").substr(1);
    for (char& c : expected)
        if (c == '/') c = '\\';
    EXPECT_EQ(host::current_dir_text(2), expected);
}

TEST_F(HostDrives, CurrentDriveIsTheLongestHolderOfTheWorkingDirectory) {
    tree.mkdir("outer/inner/deep");
    ASSERT_EQ(::chdir(tree.path("outer/inner/deep").c_str()), 0);
    map("C=" + tree.path("outer") + ";D=" + tree.path("outer/inner") + ":\\ignored;E=" +
        tree.path("outer/inn"));
    EXPECT_EQ(host::current_drive(), 3);
    EXPECT_EQ(host::current_dir_text(3), "deep");
    // The other drives keep the directory their entry gives.
    EXPECT_EQ(host::current_dir_text(2), "");
    EXPECT_EQ(host_cwd(), tree.path("outer/inner/deep"));
}

TEST_F(HostDrives, OutsideEveryDriveTheFirstEntryIsCurrentAndTheProcessMovesThere) {
    tree.mkdir("e/Start");
    // The working directory is "/", which neither drive holds.
    map("E=" + tree.path("e") + ":\\START;C=" + tree.root());
    EXPECT_EQ(host::current_drive(), 4);
    EXPECT_EQ(host::current_dir_text(4), "START");
    EXPECT_EQ(host_cwd(), tree.path("e/Start"));
}

TEST_F(HostDrives, ACurrentDirectoryThatDoesntExistLeavesTheProcessWhereItIs) {
    map("C=" + tree.root() + ":\\NOWHERE");
    EXPECT_EQ(host::current_dir_text(2), "NOWHERE");
    EXPECT_EQ(host_cwd(), "/");
}

TEST_F(HostDrives, MapIsReadOnceUntilReset) {
    map("C=" + tree.root());
    EXPECT_FALSE(host::drive_mapped(3));
    set_env("RAMIX_DRIVES", ("D=" + tree.root()).c_str());
    EXPECT_TRUE(host::drive_mapped(2));
    EXPECT_FALSE(host::drive_mapped(3));
    host::reset_for_tests();
    EXPECT_TRUE(host::drive_mapped(3));
    EXPECT_FALSE(host::drive_mapped(2));
}

TEST_F(HostDrives, BadMapIsReportedAndMapsNothing) {
    map("C=" + tree.root() + ";D=relative/dir");
    const char* error = host::drive_map_error();
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error).find("D=relative/dir"), std::string::npos) << error;
    EXPECT_FALSE(host::drive_mapped(2));
    EXPECT_EQ(host::drive_bitmap(), 0u);
    EXPECT_EQ(host::last_drive(), 0);
}

TEST_F(HostDrives, LastDriveAndBitmapFollowTheMap) {
    map("D=" + tree.root() + ";C=" + tree.root() + ";G=" + tree.root());
    EXPECT_EQ(host::last_drive(), 7);
    EXPECT_EQ(host::drive_bitmap(), (1u << 2) | (1u << 3) | (1u << 6));
}

TEST_F(HostDrives, ChangingDirectoryMovesTheProcessOnlyForTheCurrentDrive) {
    tree.mkdir("c/Work/Sub");
    tree.mkdir("d/Data");
    map("C=" + tree.path("c") + ";D=" + tree.path("d"));
    ASSERT_EQ(host::current_drive(), 2);

    EXPECT_EQ(host::change_dir("\\work\\SUB"), 0);
    EXPECT_EQ(host::current_dir_text(2), "work\\SUB");  // as given
    EXPECT_EQ(host_cwd(), tree.path("c/Work/Sub"));

    EXPECT_EQ(host::change_dir("..\\.."), 0);
    EXPECT_EQ(host::current_dir_text(2), "");
    EXPECT_EQ(host_cwd(), tree.path("c"));

    // Another drive's directory changes, the process stays.
    EXPECT_EQ(host::change_dir("D:\\DATA"), 0);
    EXPECT_EQ(host::current_dir_text(3), "DATA");
    EXPECT_EQ(host::current_drive(), 2);
    EXPECT_EQ(host_cwd(), tree.path("c"));

    // Selecting that drive moves it into the drive's directory.
    EXPECT_EQ(host::select_drive(3), 0);
    EXPECT_EQ(host::current_drive(), 3);
    EXPECT_EQ(host_cwd(), tree.path("d/Data"));
}

TEST_F(HostDrives, ChangingToWhatIsNoDirectoryFailsAndChangesNothing) {
    tree.mkdir("Work");
    tree.write("file.txt");
    tree.symlink(tree.path("Work"), "link");
    map_c();
    ASSERT_EQ(host::change_dir("C:\\WORK"), 0);
    for (const char* path : {"C:\\NOPE", "C:\\FILE.TXT", "C:\\LINK", "C:\\NOPE\\DEEPER", "Q:\\"})
        EXPECT_EQ(host::change_dir(path), host::kPathNotFound) << path;
    EXPECT_EQ(host::current_dir_text(2), "WORK");
    EXPECT_EQ(host_cwd(), tree.path("Work"));
}

TEST_F(HostDrives, SelectingAnUnmappedDriveFails) {
    map_c();
    EXPECT_EQ(host::select_drive(3), host::kInvalidDrive);
    EXPECT_EQ(host::select_drive(26), host::kInvalidDrive);
    EXPECT_EQ(host::current_drive(), 2);
}

TEST_F(HostDrives, AllocationUnitIsTheFragmentSizeIn512ByteSectors) {
    map("C=" + tree.root() + ";D=" + tree.path("missing"));
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(tree.root().c_str(), &vfs), 0);
    host::FsInfo info;
    ASSERT_EQ(host::fs_info(2, info), 0);
    EXPECT_EQ(info.bytes_per_sector, 512u);
    EXPECT_EQ(info.sectors_per_unit, vfs.f_frsize / 512);
    EXPECT_EQ(info.units, vfs.f_blocks * vfs.f_frsize / (info.sectors_per_unit * 512ull));
    EXPECT_EQ(host::fs_info(3, info), host::kNotReady);
    EXPECT_EQ(host::fs_info(4, info), host::kInvalidDrive);
}

TEST_F(HostDrives, VerifyFlagStartsAsTheEnvironmentSays) {
    struct Case {
        const char* value;
        bool on;
    } cases[] = {{nullptr, false}, {"ON", true}, {"on", true}, {"On", true},
                 {"OFF", false},   {"off", false}, {"yes", false}, {"", false}};
    for (const Case& c : cases) {
        set_env("VERIFY", c.value);
        host::reset_for_tests();
        EXPECT_EQ(host::verify_flag(), c.on) << (c.value ? c.value : "(unset)");
    }
    set_env("VERIFY", "ON");
    host::reset_for_tests();
    host::set_verify_flag(false);
    EXPECT_FALSE(host::verify_flag());  // a set flag isn't read again from the environment
}

}  // namespace
