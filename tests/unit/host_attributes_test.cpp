// Attribute bits of host entries: from permissions, from user.DOSATTRIB,
// from the kind of entry; and setting them.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/host/core/errors.h"
#include "platform/host/entries/attributes.h"
#include "platform/host/entries/fileops.h"
#include "platform/host/process/spawn.h"
#include "unit/support/fileops_results.h"
#include "unit/support/host_tree.h"

namespace {

using namespace std::string_literals;

class HostAttributes : public testsupport::DriveTest {
protected:
    unsigned attributes(const std::string& dos_path) {
        host::OrErrno<unsigned> bits = host::get_attributes(dos_path);
        EXPECT_EQ(host::code_of(bits), 0) << dos_path;
        return bits.ok() ? *bits : 0xFFFF;
    }
    void need_xattrs() {
        if (!tree.xattrs_supported()) GTEST_SKIP() << "the file system refuses user extended attributes";
    }
};

TEST_F(HostAttributes, ReadOnlyIsTheOwnersMissingWritePermission) {
    struct Case {
        const char* name;
        bool directory;
        mode_t mode;
        unsigned bits;
    } cases[] = {
        {"rw", false, 0644, host::kArchive},
        {"r", false, 0444, host::kArchive | host::kReadOnly},
        // Only the owner's bit counts.
        {"grp", false, 0466, host::kArchive | host::kReadOnly},
        {"own", false, 0200, host::kArchive},
        {"dir", true, 0755, host::kDirectory},
        {"rodir", true, 0555, host::kDirectory | host::kReadOnly},
    };
    for (const Case& c : cases) {
        if (c.directory) tree.mkdir(c.name, c.mode);
        else tree.write(c.name, "x", c.mode);
    }
    map_c();
    for (const Case& c : cases) EXPECT_EQ(attributes("C:\\"s + c.name), c.bits) << c.name;
}

TEST_F(HostAttributes, HiddenSystemArchiveComeFromDosAttrib) {
    need_xattrs();
    struct Case {
        const char* name;
        bool directory;
        std::string value;  // as stored, NULs included
        unsigned bits;
    } cases[] = {
        {"hidden", false, "0x22", host::kHidden | host::kArchive},
        {"nul", false, "0x22\0"s, host::kHidden | host::kArchive},
        // Hex text without the archive bit, as Wine writes it for every
        // file it hid or made system: nothing has backed those up.
        {"wine2", false, "0x2", host::kHidden | host::kArchive},
        {"wine4", false, "0x4", host::kSystem | host::kArchive},
        {"wine6", false, "0x6", host::kHidden | host::kSystem | host::kArchive},
        {"wine2nul", false, "0x2\0"s, host::kHidden | host::kArchive},
        {"upper", false, "0X06", host::kHidden | host::kSystem | host::kArchive},
        {"cleared", false, "0x0", host::kArchive},
        // Hex text with bytes behind its NUL that aren't a whole record.
        {"samba", false, "0x2\0\3\0\x11\x22\xff"s + std::string(40, '\x7f'), host::kHidden | host::kArchive},
        {"long", false, "0x24\0"s + std::string(1000, 'z'), host::kArchive | host::kSystem},
        // Samba 4.17's binary form holds the archive bit as Samba set it:
        // a hidden file without it; the same cut short is no value.
        {"samba417", false, "\0\0\5\0\5\0\0\0\x11\0\0\0\2\0\0\0\xb5\xe9\x12\xef\xfc\x92\xdd\x01"s, host::kHidden},
        {"sambacut", false, "\0\0\5\0\5\0\0\0\x11\0\0\0\2\0\0\0"s, host::kArchive},
        {"samba0", false, testsupport::samba_dosattrib(0), 0},
        // Older Samba's hex text before a whole record: the record counts.
        {"sambatext", false, "0x2\0\5\0\5\0\x11\0\0\0\2\0\0\0\xb5\xe9\x12\xef\xfc\x92\xdd\x01"s, host::kHidden},
        // Read-only and directory come from the host, never from the attribute.
        {"claims", false, "0x11", host::kArchive},
        {"hdir", true, "0x12", host::kDirectory | host::kHidden},
        {"adir", true, "0x30", host::kDirectory | host::kArchive},
        // Anything not in the hex form counts as no attribute at all.
        {"garbage", false, "hello", host::kArchive},
        {"trailing", false, "0x22 ", host::kArchive},
        {"gdir", true, "0x", host::kDirectory},
    };
    for (const Case& c : cases) {
        if (c.directory) tree.mkdir(c.name);
        else tree.write(c.name, "data");
        ASSERT_TRUE(tree.set_dosattrib(c.name, c.value)) << c.name;
    }
    map_c();
    for (const Case& c : cases) EXPECT_EQ(attributes("C:\\"s + c.name), c.bits) << c.name;
}

TEST_F(HostAttributes, EntriesTheSystemsDontHaveAreSystemEntries) {
    tree.write("target");
    tree.mkdir("dir");
    tree.symlink("target", "filelink");
    tree.symlink("dir", "dirlink");
    tree.symlink("/nonexistent", "dangling");
    tree.fifo("fifo");
    tree.socket("sock");
    tree.write("a:b");
    tree.write("what?");
    tree.write("ctl\x01");
    tree.mkdir("d|ir");
    map_c();
    for (const char* name : {"filelink", "dirlink", "dangling", "fifo", "sock"})
        EXPECT_TRUE(attributes("C:\\"s + name) & host::kSystem) << name;
    EXPECT_FALSE(attributes("C:\\target") & host::kSystem);
    // A name that DOS can't spell is no path at all: nothing reaches it.
    for (const char* name : {"a:b", "what?", "ctl\x01", "d|ir", "d|ir\\x"}) {
        EXPECT_EQ(host::code_of(host::get_attributes("C:\\"s + name)), host::kPathNotFound) << name;
        EXPECT_EQ(host::code_of(host::set_attributes("C:\\"s + name, 0)), host::kPathNotFound) << name;
    }
    // None of the others can be changed.
    for (const char* name : {"filelink", "dirlink", "fifo"})
        EXPECT_EQ(host::code_of(host::set_attributes("C:\\"s + name, 0)), host::kAccessDenied) << name;
    EXPECT_EQ(tree.mode("target"), 0644u);  // the link's target untouched
}

// Names equal but for case are system entries that no path reaches: not
// the exact spelling either, and nothing below them.
TEST_F(HostAttributes, NamesThatClashInCaseAreOutOfReach) {
    tree.mkdir("src/inner");
    tree.mkdir("SRC");
    tree.write("file.txt");
    tree.write("FILE.TXT");
    tree.write("alone.txt");
    map_c();
    for (const char* path : {"C:\\src", "C:\\SRC", "C:\\Src", "C:\\file.txt", "C:\\FILE.TXT"}) {
        EXPECT_EQ(host::code_of(host::get_attributes(path)), host::kAccessDenied) << path;
        EXPECT_EQ(host::code_of(host::set_attributes(path, host::kHidden)), host::kAccessDenied) << path;
    }
    EXPECT_EQ(host::code_of(host::get_attributes("C:\\src\\inner")), host::kPathNotFound);
    EXPECT_EQ(attributes("C:\\ALONE.TXT"), host::kArchive);
    EXPECT_EQ(tree.dosattrib("src"), std::nullopt);
}

TEST_F(HostAttributes, MissingPathsGiveTheirCodes) {
    tree.mkdir("dir");
    map_c();
    EXPECT_EQ(host::code_of(host::get_attributes("C:\\DIR\\NONE")), host::kFileNotFound);
    EXPECT_EQ(host::code_of(host::get_attributes("C:\\NONE\\NONE")), host::kPathNotFound);
    EXPECT_EQ(host::code_of(host::get_attributes("Q:\\X")), host::kPathNotFound);
    EXPECT_EQ(host::code_of(host::set_attributes("C:\\DIR\\NONE", 0)), host::kFileNotFound);
    EXPECT_EQ(attributes("C:\\"), host::kDirectory);
    EXPECT_EQ(host::code_of(host::set_attributes("C:\\", 0)), host::kAccessDenied);
}

TEST_F(HostAttributes, SettingReadOnlyChangesTheWriteBits) {
    tree.write("file", "x", 0666);
    map_c();
    ASSERT_EQ(host::code_of(host::set_attributes("C:\\FILE", host::kReadOnly | host::kArchive)), 0);
    EXPECT_EQ(tree.mode("file"), 0444u);  // every write bit goes
    EXPECT_EQ(attributes("C:\\FILE"), host::kReadOnly | host::kArchive);
    ASSERT_EQ(host::code_of(host::set_attributes("C:\\FILE", host::kArchive)), 0);
    EXPECT_EQ(tree.mode("file"), 0644u);  // the owner's comes back
    EXPECT_EQ(attributes("C:\\FILE"), host::kArchive);
}

TEST_F(HostAttributes, SettingHiddenSystemArchiveWritesDosAttrib) {
    need_xattrs();
    tree.write("file", "x");
    tree.write("plain", "x");
    tree.mkdir("dir");
    map_c();
    ASSERT_EQ(host::code_of(host::set_attributes("C:\\FILE", host::kHidden | host::kSystem | host::kArchive)), 0);
    EXPECT_EQ(tree.dosattrib("file"), "0x26");
    EXPECT_EQ(attributes("C:\\FILE"), host::kHidden | host::kSystem | host::kArchive);

    // Bits the systems don't let a program set are ignored.
    ASSERT_EQ(host::code_of(host::set_attributes("C:\\DIR", host::kDirectory | host::kVolume | host::kHidden)), 0);
    EXPECT_EQ(attributes("C:\\DIR"), host::kDirectory | host::kHidden);

    // What the file has anyway needs no attribute.
    ASSERT_EQ(host::code_of(host::set_attributes("C:\\PLAIN", host::kArchive)), 0);
    EXPECT_EQ(tree.dosattrib("plain"), std::nullopt);

    // A read-only file gets its bits too, and stays read-only.
    ASSERT_EQ(host::code_of(host::set_attributes("C:\\FILE", host::kReadOnly)), 0);
    ASSERT_EQ(host::code_of(host::set_attributes("C:\\FILE", host::kReadOnly | host::kHidden)), 0);
    EXPECT_EQ(attributes("C:\\FILE"), host::kReadOnly | host::kHidden);
    EXPECT_EQ(tree.mode("file") & 0222, 0u);
}

// A copy just named is given what it has anyway without a look at it,
// but only while nothing has changed since: a removal by the program, or
// a child's run, may have left another file under its name.
TEST_F(HostAttributes, AFileJustCopiedIsLookedAtAgainAfterAChange) {
    need_xattrs();
    map_c();
    auto hidden_in_place = [&] {
        tree.write("NEW.TXT", "theirs");
        ASSERT_TRUE(tree.set_dosattrib("NEW.TXT", "0x22"));
    };
    const std::string script = tree.path("swap.sh");
    tree.write(script.substr(tree.root().size() + 1),
               "#!/bin/sh\nmv '" + tree.path("HID.TXT") + "' '" + tree.path("NEW.TXT") + "'\n", 0755);
    const struct {
        const char* what;
        std::function<void()> change;
    } cases[] = {
        {"a removal", [&] {
             EXPECT_EQ(host::code_of(host::remove_file("C:\\NEW.TXT")), 0);
             hidden_in_place();
         }},
        {"a child's run", [&] {
             tree.write("HID.TXT", "theirs");
             ASSERT_TRUE(tree.set_dosattrib("HID.TXT", "0x22"));
             ::setenv("COMSPEC", script.c_str(), 1);
             host::OrErrno<int> status = host::run_interpreter("cmd.exe", "x");
             ::unsetenv("COMSPEC");
             EXPECT_TRUE(status.ok() && *status == 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(tree.path("NEW.TXT").c_str());
        int fd = -1;
        ASSERT_EQ(testsupport::into(host::create_copy("C:\\NEW.TXT"), fd), 0);
        ASSERT_EQ(host::code_of(host::close_file(fd, true)), 0);
        c.change();
        ASSERT_EQ(host::code_of(host::set_attributes("C:\\NEW.TXT", host::kArchive)), 0);
        EXPECT_EQ(tree.dosattrib("NEW.TXT"), "0x20");
    }
}

TEST_F(HostAttributes, ArchiveComesBackWhenTheContentsChange) {
    need_xattrs();
    std::time_t then = testsupport::utc(2020, 5, 1, 12, 0, 0);
    for (const char* name : {"grown", "rewritten", "untouched", "chmodded"}) {
        tree.write(name, "1234");
        tree.set_mtime(name, then);
    }
    map_c();
    for (const char* name : {"grown", "rewritten", "untouched", "chmodded"}) {
        ASSERT_EQ(host::code_of(host::set_attributes("C:\\"s + name, 0)), 0) << name;
        EXPECT_EQ(attributes("C:\\"s + name), 0u) << name;
    }
    // Another program changes two files: one grows, one is rewritten to the
    // same size (its modification time moves on).
    tree.write("grown", "123456");
    tree.set_mtime("grown", then);
    tree.write("rewritten", "abcd");
    tree.set_mtime("rewritten", then + 60);
    // Attributes alone are no change of contents.
    ::chmod(tree.path("chmodded").c_str(), 0600);

    EXPECT_EQ(attributes("C:\\GROWN"), host::kArchive);
    EXPECT_EQ(attributes("C:\\REWRITTEN"), host::kArchive);
    EXPECT_EQ(attributes("C:\\UNTOUCHED"), 0u);
    EXPECT_EQ(attributes("C:\\CHMODDED"), 0u);

    // Set again, it holds until the next change.
    ASSERT_EQ(host::code_of(host::set_attributes("C:\\GROWN", host::kArchive)), 0);
    ASSERT_EQ(host::code_of(host::set_attributes("C:\\GROWN", 0)), 0);
    EXPECT_EQ(attributes("C:\\GROWN"), 0u);
}

TEST_F(HostAttributes, ArchiveClearedInSambasFormStaysCleared) {
    need_xattrs();
    tree.write("file", "x");
    ASSERT_TRUE(tree.set_dosattrib("file", testsupport::samba_dosattrib(0x02)));
    tree.write("file", "changed, but no time was recorded to compare");
    map_c();
    EXPECT_EQ(attributes("C:\\FILE"), host::kHidden);
}

// What this program writes when it clears the archive bit of a file Wine
// hid is the very text Wine wrote; only its own record of the clearing
// tells the two apart, and that holds until the contents change.
TEST_F(HostAttributes, WinesHiddenFileKeepsArchiveUntilThisProgramClearsIt) {
    need_xattrs();
    for (const char* name : {"file", "other"}) {
        tree.write(name, "1234");
        ASSERT_TRUE(tree.set_dosattrib(name, "0x2"));
    }
    map_c();
    ASSERT_EQ(host::code_of(host::set_attributes("C:\\FILE", host::kHidden)), 0);
    EXPECT_EQ(tree.dosattrib("file"), "0x2");
    EXPECT_EQ(attributes("C:\\FILE"), host::kHidden);
    EXPECT_EQ(attributes("C:\\OTHER"), host::kHidden | host::kArchive);

    // Wine writes the value again, as when it hides the file once more.
    ASSERT_TRUE(tree.set_dosattrib("file", "0x2\0"s));
    EXPECT_EQ(attributes("C:\\FILE"), host::kHidden);

    tree.write("file", "5678");
    tree.set_mtime("file", testsupport::utc(2021, 3, 4, 5, 6, 7));
    EXPECT_EQ(attributes("C:\\FILE"), host::kHidden | host::kArchive);
}

}  // namespace

namespace {

// Samba's binary form, as Samba 4.17 writes it for a hidden file with its
// creation time: a change of attributes rewrites only the attribute word
// (read-only included, which Samba reads from there) and keeps the rest.
TEST_F(HostAttributes, ChangingAttributesKeepsSambasBinaryValue) {
    need_xattrs();
    const std::string samba("\0\0\x05\0\x05\0\0\0\x11\0\0\0\x02\0\0\0\x10\x32\x54\x76\x98\xba\xdc\x01", 24);
    tree.write("HID.TXT", "x");
    ASSERT_TRUE(tree.set_dosattrib("HID.TXT", samba));
    map_c();
    EXPECT_EQ(attributes("C:\\HID.TXT"), host::kHidden);
    ASSERT_EQ(host::code_of(host::set_attributes("C:\\HID.TXT", host::kSystem | host::kArchive | host::kReadOnly)), 0);
    EXPECT_EQ(attributes("C:\\HID.TXT"), host::kSystem | host::kArchive | host::kReadOnly);
    std::string expected = samba;
    expected[12] = '\x25';
    EXPECT_EQ(tree.dosattrib("HID.TXT"), expected);
    EXPECT_EQ(tree.mode("HID.TXT") & 0222, 0u);
}

}  // namespace
