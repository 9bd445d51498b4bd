// What a volume offers, and what the operations do on a volume that lacks
// it: the refusals are recorded by device, and a device that refused is
// served the way the host allows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/host/core/errors.h"
#include "platform/host/core/names.h"
#include "platform/host/entries/attributes.h"
#include "platform/host/entries/fileops.h"
#include "platform/host/process/system.h"
#include "platform/host/volume/ntfsattrib.h"
#include "platform/host/volume/volume.h"
#include "unit/support/fileops_results.h"
#include "unit/support/host_tree.h"

namespace {

using host::Trait;

class HostVolume : public testsupport::DriveTest {
protected:
    dev_t tree_device() {
        struct stat st {};
        EXPECT_EQ(::stat(tree.root().c_str(), &st), 0);
        return st.st_dev;
    }
};

// A change of the Windows word takes read-only, hidden, system and
// archive from the bits asked for, keeps the bits Windows keeps beside
// them (directory, compressed, ...) and drops "normal" beside any other.
TEST(HostNtfsAttrib, AChangeKeepsTheWordsOtherBits) {
    struct Case {
        std::uint32_t old;
        unsigned bits;
        std::uint32_t word;
    } cases[] = {
        {0x80, 0x20, 0x20},      // a file Windows shows as normal, to archive
        {0x80, 0x00, 0x00},      // normal stays none
        {0x20, 0x00, 0x00},      // backed up
        {0x10, 0x02, 0x12},      // a directory made hidden keeps its bit
        {0x30, 0x00, 0x10},      // a directory's archive cleared
        {0x827, 0x01, 0x801},    // compressed kept; hidden, system, archive go
        {0x21, 0x3f, 0x27},      // the directory and volume bits asked for aren't set
    };
    for (const Case& c : cases)
        EXPECT_EQ(host::ntfs_attrib_word(c.old, c.bits), c.word) << std::hex << c.old << " " << c.bits;
}

// Only the errors that say the file system lacks what was asked are
// recorded, and only for the device that gave them.
TEST_F(HostVolume, ARefusalIsRecordedForItsDeviceAlone) {
    const struct {
        Trait trait;
        int err;
        bool refused;
    } cases[] = {
        {Trait::kXattrs, ENOTSUP, true},
        {Trait::kXattrs, EACCES, false},
        {Trait::kXattrs, ENODATA, false},
        {Trait::kUnnamedFiles, EOPNOTSUPP, true},
        {Trait::kUnnamedFiles, EISDIR, true},
        {Trait::kUnnamedFiles, EINVAL, true},
        {Trait::kUnnamedFiles, ENOSPC, false},
        {Trait::kUnnamedFiles, EACCES, false},
    };
    const dev_t dev = 0x7f00, other = 0x7f01;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        host::forget_volumes();
        EXPECT_TRUE(host::volume_has(dev, c.trait));
        EXPECT_EQ(host::volume_refuses(dev, c.trait, c.err), c.refused);
        EXPECT_EQ(host::volume_has(dev, c.trait), !c.refused);
        EXPECT_TRUE(host::volume_has(other, c.trait));
        Trait else_ = c.trait == Trait::kXattrs ? Trait::kUnnamedFiles : Trait::kXattrs;
        EXPECT_TRUE(host::volume_has(dev, else_));
    }
    host::forget_volumes();
    EXPECT_TRUE(host::volume_has(dev, Trait::kXattrs));
}

// Without extended attributes, only read-only is kept: asking for hidden
// or system fails, read-only set all the same, and clearing archive
// passes without a word, as the callers allow.
TEST_F(HostVolume, WithoutXattrsOnlyReadOnlyIsKept) {
    tree.write("f.txt", "x");
    map_c();
    ASSERT_TRUE(host::volume_refuses(tree_device(), Trait::kXattrs, ENOTSUP));
    EXPECT_EQ(host::code_of(host::set_attributes("C:\\F.TXT", host::kHidden | host::kReadOnly)), host::kAccessDenied);
    EXPECT_FALSE(tree.dosattrib("f.txt"));
    EXPECT_EQ(tree.mode("f.txt"), 0444u);
    EXPECT_EQ(host::code_of(host::set_attributes("C:\\F.TXT", host::kSystem)), host::kAccessDenied);
    EXPECT_EQ(tree.mode("f.txt"), 0644u);
    EXPECT_EQ(host::code_of(host::set_attributes("C:\\F.TXT", host::kReadOnly)), 0);
    EXPECT_EQ(host::code_of(host::set_attributes("C:\\F.TXT", 0)), 0);
    EXPECT_EQ(tree.mode("f.txt"), 0644u);
    host::OrErrno<unsigned> bits = host::get_attributes("C:\\F.TXT");
    ASSERT_EQ(host::code_of(bits), 0);
    EXPECT_EQ(*bits, host::kArchive);
}

// The names in the tree's root of the program's temporary form.
std::vector<std::string> temporaries_in(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (host::is_temporary_name(name)) found.push_back(name);
    }
    return found;
}

// Where the volume makes no file without a name, a copy is written under
// a temporary name beside its destination, marked hidden and system where
// the volume keeps attributes: the file it replaces stays whole, and a new
// name is absent, until the close renames the complete copy, unmarked;
// a copy given up leaves nothing behind.
TEST_F(HostVolume, WithoutUnnamedFilesACopyIsWrittenUnderATemporaryName) {
    tree.write("old.txt", "old");
    map_c();
    ASSERT_TRUE(host::volume_refuses(tree_device(), Trait::kUnnamedFiles, EOPNOTSUPP));
    bool xattrs = tree.xattrs_supported();
    for (const char* name : {"old.txt", "new.txt"}) {
        SCOPED_TRACE(name);
        bool replaces = std::string(name) == "old.txt";
        int fd = -1;
        ASSERT_EQ(testsupport::into(host::create_copy(std::string("C:\\") + name), fd), 0);
        EXPECT_TRUE(host::has_no_name(fd));
        EXPECT_EQ(::write(fd, "copy", 4), 4);
        std::vector<std::string> temporary = temporaries_in(tree.root());
        ASSERT_EQ(temporary.size(), 1u);
        EXPECT_EQ(host::parse_temporary_name(temporary[0]), ::getpid());
        if (xattrs) {
            EXPECT_EQ(tree.dosattrib(temporary[0]).value_or(""), "0x6");
        }
        if (replaces) {
            EXPECT_EQ(tree.content(name), "old");
        } else {
            EXPECT_FALSE(tree.exists(name));
        }
        EXPECT_EQ(host::code_of(host::close_file(fd, true)), 0);
        EXPECT_EQ(tree.content(name), "copy");
        EXPECT_FALSE(tree.dosattrib(name));
        EXPECT_TRUE(temporaries_in(tree.root()).empty());
    }
    int fd = -1;
    ASSERT_EQ(testsupport::into(host::create_copy("C:\\HALF.TXT"), fd), 0);
    EXPECT_EQ(host::code_of(host::discard_file("C:\\HALF.TXT", fd)), 0);
    EXPECT_FALSE(tree.exists("HALF.TXT"));
    EXPECT_TRUE(temporaries_in(tree.root()).empty());
}

// A destination that another program makes while the copy is written is
// never replaced by it: the copy is refused and goes, the other file stays.
TEST_F(HostVolume, ATemporaryNeverTakesANameThatAppearedMeanwhile) {
    map_c();
    ASSERT_TRUE(host::volume_refuses(tree_device(), Trait::kUnnamedFiles, EOPNOTSUPP));
    int fd = -1;
    ASSERT_EQ(testsupport::into(host::create_copy("C:\\NEW.TXT"), fd), 0);
    EXPECT_EQ(::write(fd, "copy", 4), 4);
    tree.write("NEW.TXT", "theirs");
    EXPECT_NE(host::code_of(host::close_file(fd, true)), 0);
    EXPECT_EQ(tree.content("NEW.TXT"), "theirs");
    EXPECT_TRUE(temporaries_in(tree.root()).empty());
}

// A run that a signal ends while it waits on its output takes the
// temporaries of the files it is writing with it; the files they were to
// replace stay as they were.
TEST_F(HostVolume, AnAbruptEndRemovesTheTemporariesBeingWritten) {
    tree.write("old.txt", "old");
    map_c();
    ASSERT_TRUE(host::volume_refuses(tree_device(), Trait::kUnnamedFiles, EOPNOTSUPP));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = -1;
        if (testsupport::into(host::create_copy("C:\\OLD.TXT"), fd) != 0 || ::write(fd, "half", 4) != 4 ||
            temporaries_in(tree.root()).size() != 1)
            ::_exit(3);
        host::end_abruptly(-1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "3: the copy was not under way when the run ended";
    EXPECT_TRUE(temporaries_in(tree.root()).empty());
    EXPECT_EQ(tree.content("old.txt"), "old");
}

}  // namespace
