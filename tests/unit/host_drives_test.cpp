// The drive map: reading RAMIX_DRIVES, the current drive and directories,
// and moving the process along with them.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <string>
#include <vector>

#include "platform/host/lookup/drives.h"
#include "unit/support/host_reset.h"
#include "platform/host/core/errors.h"
#include "platform/host/process/system.h"
#include "unit/support/host_tree.h"

namespace {

using testsupport::DriveTest;

// Drives are numbered from A as 0, so C is 2 and Z is 25, and the specs are expected in the order
// of the entries. For Z the directory \x\..\..\Y\. is worked off part by part: x is added, the
// first ".." drops it, the second finds nothing to drop and stays at the root, Y is added and "."
// changes nothing, which leaves {"Y"}.
TEST(HostDriveMap, ReadsGoodMaps) {
    struct Case {
        const char* text;
        // A spec is filled by position: drive number, host root, then the parts of the current
        // directory. An empty list stands for the drive's root, whether the entry gave no
        // directory or a bare backslash.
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
        host::DriveMap map = host::parse_drive_map(c.text);
        ASSERT_TRUE(map.ok()) << c.text << ": " << map.error;
        const std::vector<host::DriveSpec>& got = map.specs;
        // Must stop the test on a mismatch: the loop below runs to the size of got and also
        // indexes c.specs, so a surplus spec would be read past the end of the expected ones.
        ASSERT_EQ(got.size(), c.specs.size()) << c.text;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].drive, c.specs[i].drive) << c.text;
            EXPECT_EQ(got[i].root, c.specs[i].root) << c.text;
            EXPECT_EQ(got[i].cwd, c.specs[i].cwd) << c.text;
        }
    }
}

// The refusals cover a missing '=', a root that is relative or empty, a drive name that isn't
// exactly one letter, and a letter given twice. Letters are compared without case, so in C=/a;c=/b
// the second entry is at fault. Text with separators and no entry is refused too, and then quoted
// whole.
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
        host::DriveMap map = host::parse_drive_map(c.text);
        EXPECT_FALSE(map.ok()) << c.text;
        // The quotation marks are part of what is searched for, so the message has to quote just
        // the faulty entry. For C=/ok;D=relative, a message quoting the whole map would not
        // contain "D=relative" with a quote directly in front of the D.
        EXPECT_NE(map.error.find(std::string("\"") + c.named + "\""), std::string::npos)
            << c.text << " gave: " << map.error;
        EXPECT_NE(map.error.find("RAMIX_DRIVES"), std::string::npos) << map.error;
        // A good entry in front of the bad one must not survive: C=/ok;D=relative leaves no spec
        // for C either.
        EXPECT_TRUE(map.specs.empty());
    }
}

// What a message quotes from the map can't drive the terminal and is
// whole: control characters are escaped, long text is not cut.
TEST(HostDriveMap, MessagesShowTheMapSafely) {
    // An escape is the four characters \x1b in place of the one byte, and a tab and DEL are
    // treated likewise. The last row sets two non-ASCII letters behind 79 plain bytes: they must
    // come back unescaped and undivided, so bytes above 0x7f don't count as control characters.
    struct Case {
        std::string text;
        std::string shown;  // how the message quotes the entry
    } cases[] = {
        {"C\x1b[2J=/x", "\"C\\x1b[2J=/x\""},
        {"C=rel\tdir\x7f", "\"C=rel\\x09dir\\x7f\""},
        {"C=" + std::string(300, 'x') + "\x1b", "\"C=" + std::string(300, 'x') + "\\x1b\""},
        {"C=" + std::string(77, 'x') + "éé", "\"C=" + std::string(77, 'x') + "éé\""},
    };
    for (const Case& c : cases) {
        host::DriveMap map = host::parse_drive_map(c.text);
        EXPECT_FALSE(map.ok()) << c.text;
        EXPECT_NE(map.error.find(c.shown), std::string::npos) << c.shown << " in: " << map.error;
        // The cast matters where char is signed: the bytes of é would be negative there, count as
        // below 0x20 and fail a correct message.
        for (char ch : map.error) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) << map.error;
    }
}

// Adds nothing to DriveTest; it gives these tests their suite name. The parsing tests above do
// without a fixture since they work on text alone, while those below need host directories, the
// environment and the process's working directory.
class HostDrives : public DriveTest {};

TEST_F(HostDrives, UnsetMapIsTheWholeFileSystemAsC) {
    set_env("RAMIX_DRIVES", nullptr);
    tree.mkdir("Work/Sub");
    // The move has to come before the reset: with no map set, C:'s current directory is taken from
    // where the process is when the host state is built anew.
    ASSERT_EQ(::chdir(tree.path("Work/Sub").c_str()), 0);
    host::reset_for_tests();
    EXPECT_EQ(host::drive_map_error(), nullptr);
    EXPECT_EQ(host::current_drive(), 2);
    EXPECT_EQ(host::drive_bitmap(), 1u << 2);
    ASSERT_NE(host::drive(2), nullptr);
    EXPECT_EQ(host::drive(2)->root, "/");
    // With "/" as root, the drive's directory is the whole host path less its first slash, with
    // backslashes between the parts: /tmp/t/Work/Sub is expected as tmp\t\Work\Sub. The text of a
    // current directory has no leading backslash.
    std::string expected = tree.path("Work/Sub").substr(1);
    for (char& c : expected)
        if (c == '/') c = '\\';
    EXPECT_EQ(host::current_dir_text(2), expected);
}

TEST_F(HostDrives, CurrentDriveIsTheLongestHolderOfTheWorkingDirectory) {
    tree.mkdir("outer/inner/deep");
    tree.mkdir("outer/inner/ignored");  // a map's current directory must exist, used or not
    tree.mkdir("outer/inn");            // a prefix of the working directory's text, no holder of it
    ASSERT_EQ(::chdir(tree.path("outer/inner/deep").c_str()), 0);
    // C: and D: both hold outer/inner/deep, and D: wins by its longer root. E:'s root matches the
    // first letters of "inner" but ends inside that name, so a plain text comparison would wrongly
    // count it as a holder. D:'s entry asks for \ignored, yet the working directory decides and
    // gives "deep".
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
    // E: is number 4. It is current because its entry comes first, not because of its letter: C:
    // is in the map too and has the lower number.
    EXPECT_EQ(host::current_drive(), 4);
    // The text keeps the entry's spelling, START, while the process ends up in the host's folder
    // Start: names are matched without regard to case.
    EXPECT_EQ(host::current_dir_text(4), "START");
    EXPECT_EQ(host_cwd(), tree.path("e/Start"));
}

// Maps that no drive could serve by: the first fault is reported, naming
// its entry, and the map gives no drive at all. Nothing is done before the
// report either: the process stays where it started, also where a good
// entry in front would have moved it.
TEST_F(HostDrives, MapsThatCantServeAreRefused) {
    tree.mkdir("dir/Work/A:B");
    // The literal is split because a hex escape takes in as many hex digits as follow: written in
    // one piece, the B would become part of the escape.
    tree.mkdir("dir/Work/A\x1b" "B");
    tree.write("dir/Work/FILE.TXT");
    tree.symlink(tree.path("dir/Work"), "dir/Work/LINK");
    tree.mkdir("start/Sub");
    tree.write("file");
    tree.fifo("fifo");
    tree.socket("sock");
    tree.symlink(tree.path("dir"), "link");
    // A link that leads to itself. Named as the drive's folder it is reported as a symbolic link,
    // but as a step on the way to loop/sub it can't be passed, and the system's own error text
    // appears in the message.
    tree.symlink(tree.path("loop"), "loop");
    tree.symlink(tree.path("nowhere"), "dangling");
    tree.mkdir("c:");
    tree.mkdir("blank ");
    const std::string dir = tree.path("dir");
    // The messages are compared whole further down, so these shared pieces fix the exact wording.
    // A change to a message in the drive map has to be made here as well.
    const std::string head = "RAMIX_DRIVES: drive C: is mapped to ";
    const std::string cwd_of = " of drive C: (mapped to " + dir + ")";
    const std::string no_dos_name = ", which no DOS directory name can hold";
    // Two rows show the order of the checks. \work\nosuch\..\NOSUCH is reported as \work\NOSUCH,
    // so ".." is worked off before the host is asked and the dropped nosuch is not complained of.
    // \Work\A:B\.. is refused for its ':' and quoted as written, so characters are checked before
    // ".." drops anything.
    struct Case {
        std::string what, map, error;
        // The default lets a row leave this out, and an empty value means the process starts in
        // "/". Just one row needs to begin inside its drive.
        std::string start = "";  // where the process is when the map is read, below the tree
    } cases[] = {
        {"missing", "C=" + tree.path("missing"), head + tree.path("missing") + ", which doesn't exist"},
        {"below a file", "C=" + tree.path("file/sub"), head + tree.path("file/sub") + ", which doesn't exist"},
        {"file", "C=" + tree.path("file"), head + tree.path("file") + ", which is a file, not a directory"},
        {"FIFO", "C=" + tree.path("fifo"), head + tree.path("fifo") + ", which is a FIFO, not a directory"},
        {"socket", "C=" + tree.path("sock"),
         head + tree.path("sock") + ", which is a socket, not a directory"},
        {"link to a directory", "C=" + tree.path("link"),
         head + tree.path("link") + ", which is a symbolic link, not a directory"},
        {"link to a directory, trailing slash", "C=" + tree.path("link") + "/",
         head + tree.path("link") + ", which is a symbolic link, not a directory"},
        {"link loop", "C=" + tree.path("loop"),
         head + tree.path("loop") + ", which is a symbolic link, not a directory"},
        {"dangling link", "C=" + tree.path("dangling"),
         head + tree.path("dangling") + ", which is a symbolic link, not a directory"},
        {"loop on the way", "C=" + tree.path("loop/sub"),
         head + tree.path("loop/sub") + ", which can't be examined: Too many levels of symbolic links"},
        {"':' in the folder", "C=" + tree.path("c:"),
         head + tree.path("c:") + ", which holds ':'; a host directory with ':' in its path can't be mapped, "
                                  "since \":\\DIR\" after it names the drive's current directory"},
        {"':' in the folder, a current directory after it", "C=" + tree.path("c:") + ":\\Sub",
         head + tree.path("c:") + ", which holds ':'; a host directory with ':' in its path can't be mapped, "
                                  "since \":\\DIR\" after it names the drive's current directory"},
        {"trailing blank", "C=" + tree.path("blank "),
         head + tree.path("blank ") + ", which ends in a blank; that is almost always a typing slip, so it is "
                                      "refused (rename the folder if the blank is meant)"},
        {"trailing blank before a slash", "C=" + tree.path("blank ") + "/",
         head + tree.path("blank ") + ", which ends in a blank; that is almost always a typing slip, so it is "
                                      "refused (rename the folder if the blank is meant)"},
        {"missing current directory", "C=" + dir + ":\\NOSUCH",
         "RAMIX_DRIVES: the current directory \\NOSUCH" + cwd_of + " doesn't exist"},
        {"missing deeper current directory", "C=" + dir + ":\\work\\nosuch\\..\\NOSUCH",
         "RAMIX_DRIVES: the current directory \\work\\NOSUCH" + cwd_of + " doesn't exist"},
        {"current directory that is a file", "C=" + dir + ":\\WORK\\file.txt",
         "RAMIX_DRIVES: the current directory \\WORK\\file.txt" + cwd_of + " is a file, not a directory"},
        {"current directory that is a link", "C=" + dir + ":\\Work\\LINK",
         "RAMIX_DRIVES: the current directory \\Work\\LINK" + cwd_of + " is a symbolic link, not a directory"},
        // Refused from the text alone, although the host has such a folder.
        {"':' in the current directory", "C=" + dir + ":\\Work\\A:B",
         "RAMIX_DRIVES: the current directory \\Work\\A:B" + cwd_of + " holds ':'" + no_dos_name},
        {"':' in a current directory that \"..\" drops", "C=" + dir + ":\\Work\\A:B\\..",
         "RAMIX_DRIVES: the current directory \\Work\\A:B\\.." + cwd_of + " holds ':'" + no_dos_name},
        {"control character in the current directory", "C=" + dir + ":\\Work\\A\x1b" "B",
         "RAMIX_DRIVES: the current directory \\Work\\A\\x1bB" + cwd_of + " holds a control character" +
             no_dos_name},
        {"wildcard in the current directory", "C=" + dir + ":\\Work\\*",
         "RAMIX_DRIVES: the current directory \\Work\\*" + cwd_of + " holds '*'" + no_dos_name},
        // A later entry at fault: the good one in front moves nothing.
        {"second entry", "E=" + tree.path("start") + ":\\SUB;D=" + tree.path("missing"),
         "RAMIX_DRIVES: drive D: is mapped to " + tree.path("missing") + ", which doesn't exist"},
        // The entry of the drive the process is in is checked all the same,
        // though the working directory then gives that drive's directory.
        {"current directory of the drive the process is in", "C=" + tree.path("start") + ":\\NOSUCH",
         "RAMIX_DRIVES: the current directory \\NOSUCH of drive C: (mapped to " + tree.path("start") +
             ") doesn't exist",
         "start/Sub"},
        {"set but empty", "",
         "RAMIX_DRIVES is set but empty; unset it for the whole file system as drive C: (C=/), "
         "or name the drives, as in C=/srv/dos"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string start = c.start.empty() ? "/" : tree.path(c.start);
        // Set anew for each row, and before the map is read, since the start decides which drive
        // is current and whether the process would be moved.
        ASSERT_EQ(::chdir(start.c_str()), 0);
        map(c.map);
        const char* error = host::drive_map_error();
        // Has to stop the test: building a std::string from a null pointer below is undefined.
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(std::string(error), c.error);
        EXPECT_EQ(host::drive_bitmap(), 0u);
        EXPECT_FALSE(host::drive_mapped(2));
        // The row with the faulty second entry gives this its weight: the process starts in "/",
        // outside E:, so acting on the good first entry early would have left it in start/Sub.
        EXPECT_EQ(host_cwd(), start);
    }
}

// A drive's folder may be reached through links higher up its path, the
// user's own set-up: those are resolved, and the drive's root is the real
// directory, which the working directory is matched against.
TEST_F(HostDrives, LinksAboveTheFolderAreResolved) {
    tree.mkdir("real/Data/Sub");
    tree.symlink(tree.path("real"), "up");
    ASSERT_EQ(::chdir(tree.path("real/Data/Sub").c_str()), 0);
    // C: holds the working directory as well, so D: is chosen only if its root up/Data has been
    // resolved to real/Data. Matched as written, up/Data would not be a prefix of real/Data/Sub
    // and C: would win.
    map("D=" + tree.path("up/Data") + ";C=" + tree.root());
    EXPECT_EQ(host::drive_map_error(), nullptr);
    ASSERT_NE(host::drive(3), nullptr);
    EXPECT_EQ(host::drive(3)->root, tree.path("real/Data"));
    EXPECT_EQ(host::current_drive(), 3);
    EXPECT_EQ(host::current_dir_text(3), "Sub");
}

TEST_F(HostDrives, MapIsReadOnceUntilReset) {
    map("C=" + tree.root());
    // This question makes sure the map has been read before the variable changes; without it, a
    // first reading after the change would see the new value and the test would prove nothing.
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
    // The last drive is given as a count, the highest number plus one, so 0 means no drive at all.
    EXPECT_EQ(host::last_drive(), 0);
}

TEST_F(HostDrives, LastDriveAndBitmapFollowTheMap) {
    map("D=" + tree.root() + ";C=" + tree.root() + ";G=" + tree.root());
    // G: is number 6, hence 7. The bitmap has bits 2, 3 and 6 set, 4 + 8 + 64 = 76. D: standing
    // before C: in the map makes no difference to either, and several drives may share one root.
    EXPECT_EQ(host::last_drive(), 7);
    EXPECT_EQ(host::drive_bitmap(), (1u << 2) | (1u << 3) | (1u << 6));
}

TEST_F(HostDrives, ChangingDirectoryMovesTheProcessOnlyForTheCurrentDrive) {
    tree.mkdir("c/Work/Sub");
    tree.mkdir("d/Data");
    map("C=" + tree.path("c") + ";D=" + tree.path("d"));
    ASSERT_EQ(host::current_drive(), 2);

    EXPECT_EQ(host::code_of(host::change_dir("\\work\\SUB")), 0);
    EXPECT_EQ(host::current_dir_text(2), "work\\SUB");  // as given
    EXPECT_EQ(host_cwd(), tree.path("c/Work/Sub"));

    // Taken from the drive's current directory work\SUB: one step up gives work, the next the
    // root, whose text is empty.
    EXPECT_EQ(host::code_of(host::change_dir("..\\..")), 0);
    EXPECT_EQ(host::current_dir_text(2), "");
    EXPECT_EQ(host_cwd(), tree.path("c"));

    // Another drive's directory changes, the process stays.
    EXPECT_EQ(host::code_of(host::change_dir("D:\\DATA")), 0);
    EXPECT_EQ(host::current_dir_text(3), "DATA");
    EXPECT_EQ(host::current_drive(), 2);
    EXPECT_EQ(host_cwd(), tree.path("c"));

    // Selecting that drive moves it into the drive's directory.
    EXPECT_EQ(host::code_of(host::select_drive(3)), 0);
    EXPECT_EQ(host::current_drive(), 3);
    EXPECT_EQ(host_cwd(), tree.path("d/Data"));
}

TEST_F(HostDrives, ChangingToWhatIsNoDirectoryFailsAndChangesNothing) {
    tree.mkdir("Work");
    tree.write("file.txt");
    tree.symlink(tree.path("Work"), "link");
    map_c();
    // Starts from a directory other than the root, so that a failed change which reset the
    // directory or moved the process would show below.
    ASSERT_EQ(host::code_of(host::change_dir("C:\\WORK")), 0);
    // The paths are a missing name, a file, a link whose target is a directory, a name below a
    // missing one and an unmapped drive. They share one code here, whereas selecting an unmapped
    // drive reports an invalid drive.
    for (const char* path : {"C:\\NOPE", "C:\\FILE.TXT", "C:\\LINK", "C:\\NOPE\\DEEPER", "Q:\\"})
        EXPECT_EQ(host::code_of(host::change_dir(path)), host::kPathNotFound) << path;
    EXPECT_EQ(host::current_dir_text(2), "WORK");
    EXPECT_EQ(host_cwd(), tree.path("Work"));
}

TEST_F(HostDrives, SelectingAnUnmappedDriveFails) {
    map_c();
    EXPECT_EQ(host::code_of(host::select_drive(3)), host::kInvalidDrive);
    // 26 is the first number past Z:, which is 25.
    EXPECT_EQ(host::code_of(host::select_drive(26)), host::kInvalidDrive);
    EXPECT_EQ(host::current_drive(), 2);
}

TEST_F(HostDrives, AllocationUnitIsTheFragmentSizeIn512ByteSectors) {
    // D:'s folder is there at start, as the map must have it, and then goes.
    tree.mkdir("missing");
    map("C=" + tree.root() + ";D=" + tree.path("missing"));
    // Besides checking the map, this has it read while D:'s folder still exists. Removed before
    // the reading, the folder would make the whole map refused, C: included.
    ASSERT_EQ(host::drive_map_error(), nullptr);
    ASSERT_EQ(::rmdir(tree.path("missing").c_str()), 0);
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(tree.root().c_str(), &vfs), 0);
    host::OrErrno<host::FsInfo> fs = host::fs_info(2);
    ASSERT_EQ(host::code_of(fs), 0);
    const host::FsInfo& info = *fs;
    EXPECT_EQ(info.bytes_per_sector, 512u);
    EXPECT_EQ(info.sectors_per_unit, vfs.f_frsize / 512);
    // f_blocks counts units of f_frsize bytes. With fragments of 4096 bytes there are 8 sectors to
    // a unit, and the division gives f_blocks back. The total is compared, not the free space, so
    // other programs writing to the disk don't disturb the test.
    EXPECT_EQ(info.units, vfs.f_blocks * vfs.f_frsize / (info.sectors_per_unit * 512ull));
    // D: is still mapped though its folder is gone, so it is not ready; E:, number 4, was never in
    // the map and is an invalid drive.
    EXPECT_EQ(host::code_of(host::fs_info(3)), host::kNotReady);
    EXPECT_EQ(host::code_of(host::fs_info(4)), host::kInvalidDrive);
}

TEST_F(HostDrives, VerifyFlagStartsAsTheEnvironmentSays) {
    struct Case {
        const char* value;
        bool on;
    } cases[] = {{nullptr, false}, {"ON", true}, {"on", true}, {"On", true},
                 {"OFF", false},   {"off", false}, {"yes", false}, {"", false}};
    for (const Case& c : cases) {
        set_env("VERIFY", c.value);
        // Needed for each row: the flag is kept once known, so without a reset later rows would
        // see the first row's value.
        host::reset_for_tests();
        EXPECT_EQ(host::verify_flag(), c.on) << (c.value ? c.value : "(unset)");
    }
    set_env("VERIFY", "ON");
    host::reset_for_tests();
    // Set right after the reset, before the flag has been asked for. The question below must not
    // then fetch ON from the environment over the value set here.
    host::set_verify_flag(false);
    EXPECT_FALSE(host::verify_flag());  // a set flag isn't read again from the environment
}

}  // namespace
