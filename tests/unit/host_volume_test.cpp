// What a volume offers, and what the operations do on a volume that lacks
// it: the refusals are recorded by device, and a device that refused is
// served the way the host allows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/host/core/errors.h"
#include "platform/host/entries/attributes.h"
#include "platform/host/entries/fileops.h"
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

// Where the volume makes no file without a name, a copy is made, or the
// file it replaces emptied, under its name; a copy given up goes.
TEST_F(HostVolume, WithoutUnnamedFilesACopyIsWrittenUnderItsName) {
    tree.write("old.txt", "old");
    map_c();
    ASSERT_TRUE(host::volume_refuses(tree_device(), Trait::kUnnamedFiles, EOPNOTSUPP));
    for (const char* name : {"old.txt", "new.txt"}) {
        SCOPED_TRACE(name);
        int fd = -1;
        ASSERT_EQ(testsupport::into(host::create_copy(std::string("C:\\") + name), fd), 0);
        EXPECT_FALSE(host::has_no_name(fd));
        EXPECT_EQ(tree.content(name), "");
        EXPECT_EQ(::write(fd, "copy", 4), 4);
        EXPECT_EQ(host::code_of(host::close_file(fd, true)), 0);
        EXPECT_EQ(tree.content(name), "copy");
    }
    int fd = -1;
    ASSERT_EQ(testsupport::into(host::create_copy("C:\\HALF.TXT"), fd), 0);
    EXPECT_EQ(host::code_of(host::discard_file("C:\\HALF.TXT", fd)), 0);
    EXPECT_FALSE(tree.exists("HALF.TXT"));
}

}  // namespace
