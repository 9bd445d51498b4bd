// NTFS through ntfs-3g under the mount options the README names: an image
// made with mkntfs, mounted for the test in a mount namespace of its own,
// drive D: beside drive C: on the scratch tree's own file system. What the
// listing, the copy and the delete do there, and the OS/2 build's creation
// stamp, which NTFS keeps and the copy carries.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "cli/harness.h"
#include "cli/ntfsvolume.h"
#include "unit/support/proc_watch.h"
#include "unit/support/test_data.h"

namespace cli {
namespace {

using Lines = std::vector<std::string>;
using testsupport::utc;

// The creation time NTFS keeps, in seconds since the epoch; -1 where it
// can't be read.
long long creation_time(const std::string& file) {
    unsigned char be[8];
    if (::lgetxattr(file.c_str(), "system.ntfs_crtime_be", be, sizeof be) != sizeof be) return -1;
    std::uint64_t filetime = 0;
    for (unsigned char b : be) filetime = filetime << 8 | b;
    return static_cast<long long>(filetime / 10'000'000) - 11'644'473'600LL;
}

bool set_creation_time(const std::string& file, std::time_t t) {
    std::uint64_t filetime = static_cast<std::uint64_t>(t + 11'644'473'600LL) * 10'000'000;
    unsigned char be[8];
    for (int i = 7; i >= 0; --i, filetime >>= 8) be[i] = static_cast<unsigned char>(filetime);
    return ::lsetxattr(file.c_str(), "system.ntfs_crtime_be", be, sizeof be, 0) == 0;
}

struct Mount {
    const char* name;  // for the test's name
    const char* driver;
    const char* options;
};

void PrintTo(const Mount& m, std::ostream* os) { *os << m.name; }

const Mount kMounts[] = {
    {"default", "ntfs-3g", ""},
    {"permissions", "ntfs-3g", "permissions"},
    {"windows_names", "ntfs-3g", "windows_names"},
};

// Drive C: is a folder of the scratch tree, drive D: the NTFS volume.
class NtfsOptions : public TempTree, public ::testing::WithParamInterface<std::tuple<std::string, Mount>> {
protected:
    void SetUp() override {
        TempTree::SetUp();
        mkdir("c");
        mkdir("d");
        if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount an NTFS image";
        const Mount& m = std::get<1>(GetParam());
        volume_ = std::make_unique<NtfsVolume>(path("ntfs.img"), path("d"), m.driver, m.options);
        if (!volume_->ready()) GTEST_SKIP() << volume_->why();
    }
    void TearDown() override {
        volume_.reset();
        TempTree::TearDown();
    }
    const std::string& build() const { return std::get<0>(GetParam()); }
    bool os2() const { return build() == "ramix-os2"; }
    Result ramix(const Args& args) const { return run(build(), args, drives("CD")); }

    // A file on the volume holding its name, with Windows' word given and
    // a modification time of its own.
    void ntfs_file(const std::string& rel, std::uint32_t word) {
        write("d/" + rel, rel, utc(1999, 12, 31, 23, 58, 0));
        ASSERT_TRUE(set_windows_word(path("d/" + rel), word));
    }

    std::unique_ptr<NtfsVolume> volume_;
};

TEST_P(NtfsOptions, CopyCarriesTheCreationStampWhereTheBuildKeepsIt) {
    const std::time_t created = utc(1995, 6, 1, 8, 30, 0);
    write("d/SRC/A.TXT", "created long ago", utc(2001, 2, 3, 4, 5, 6));
    ASSERT_TRUE(set_creation_time(path("d/SRC/A.TXT"), created));
    write("c/SRC/B.TXT", "from the other volume", utc(2002, 3, 4, 5, 6, 8));

    for (const char* from : {"D:\\SRC", "C:\\SRC"}) {
        SCOPED_TRACE(from);
        std::string dest = std::string(from) == "D:\\SRC" ? "D:\\DST" : "D:\\FROMC";
        Result r = ramix({"/C", from, dest, "/QUIET"});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    // NTFS to NTFS: the OS/2 build sets the source's creation stamp, the
    // DOS build keeps one stamp, and the copy's creation is its making.
    long long copied = creation_time(path("d/DST/A.TXT"));
    if (os2()) {
        EXPECT_EQ(copied, created);
    } else {
        EXPECT_GT(copied, created);
    }
    struct stat st {};
    ASSERT_EQ(::stat(path("d/DST/A.TXT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, utc(2001, 2, 3, 4, 5, 6));
    ASSERT_EQ(::stat(path("d/FROMC/B.TXT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, utc(2002, 3, 4, 5, 6, 8));
    // Windows reads the copy as a file not yet backed up, and no more.
    EXPECT_EQ(windows_word(path("d/FROMC/B.TXT")), 0x20u);

    // Back to the scratch tree, which keeps no creation time to set: the
    // modification time comes, as in both builds.
    Result back = ramix({"/C", "D:\\DST", "C:\\BACK", "/QUIET"});
    EXPECT_EQ(back.status, 0) << back.err;
    ASSERT_EQ(::stat(path("c/BACK/A.TXT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, utc(2001, 2, 3, 4, 5, 6));
    EXPECT_EQ(content("c/BACK/A.TXT"), "created long ago");
}

INSTANTIATE_TEST_SUITE_P(Builds, NtfsOptions, ::testing::Combine(::testing::ValuesIn(kBuilds), ::testing::ValuesIn(kMounts)),
                         [](const ::testing::TestParamInfo<std::tuple<std::string, Mount>>& info) {
                             std::string b = std::get<0>(info.param);
                             return b.substr(b.find('-') + 1) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace cli
