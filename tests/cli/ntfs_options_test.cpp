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

#include <algorithm>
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
    bool modes_kept;     // chmod a-w makes a file read-only (0x01)
    bool windows_names;  // names Windows can't use are refused
};

void PrintTo(const Mount& m, std::ostream* os) { *os << m.name; }

const Mount kMounts[] = {
    {"default", "ntfs-3g", "", false, false},
    {"permissions", "ntfs-3g", "permissions", true, false},
    {"windows_names", "ntfs-3g", "windows_names", false, true},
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

    // A file on the volume holding the text given, with Windows' word
    // given and a modification time of its own.
    void ntfs_file(const std::string& rel, const std::string& data, std::uint32_t word) {
        write("d/" + rel, data, utc(1999, 12, 31, 23, 58, 0));
        ASSERT_TRUE(set_windows_word(path("d/" + rel), word));
    }

    const Mount& mount() const { return std::get<1>(GetParam()); }

    // The same tree below C:\T (attributes in user.DOSATTRIB, read-only
    // as the mode) and D:\T (Windows' word): a plain file, one Windows
    // made read-only, hidden or system, a hidden folder and its file, and
    // a file made read-only by its mode alone (on D:, where the mount
    // keeps modes, that sets 0x01 as well).
    void both_trees() {
        struct Entry {
            const char* rel;
            std::uint32_t word;
        } entries[] = {{"PLAIN.TXT", 0x20}, {"RO.TXT", 0x21}, {"HID.TXT", 0x22},
                       {"SYS.TXT", 0x24},   {"HIDDIR/IN.TXT", 0x20}};
        for (const Entry& e : entries) {
            write("c/T/" + std::string(e.rel), e.rel, utc(1999, 12, 31, 23, 58, 0));
            ntfs_file("T/" + std::string(e.rel), e.rel, e.word);
        }
        ASSERT_TRUE(dosattrib("c/T/HID.TXT", "0x22"));
        ASSERT_TRUE(dosattrib("c/T/SYS.TXT", "0x24"));
        ASSERT_TRUE(dosattrib("c/T/HIDDIR", "0x12"));
        ASSERT_TRUE(set_windows_word(path("d/T/HIDDIR"), 0x12));
        chmod("c/T/RO.TXT", 0444);
        write("c/T/MODE.TXT", "MODE.TXT", utc(1999, 12, 31, 23, 58, 0));
        write("d/T/MODE.TXT", "MODE.TXT", utc(1999, 12, 31, 23, 58, 0));
        if (mount().modes_kept) chmod("c/T/MODE.TXT", 0444);
        chmod("d/T/MODE.TXT", 0444);
    }

    std::unique_ptr<NtfsVolume> volume_;
};

// What a run wrote, with drive D: named C:, to hold beside the same run
// on drive C:.
std::string as_on_c(std::string text) {
    for (std::size_t at = 0; (at = text.find("D:", at)) != std::string::npos; at += 2) text[at] = 'C';
    return text;
}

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

// The listing, the totals and the delete on NTFS give what they give on
// the same tree where the attributes are kept as everywhere else: hidden
// and system entries are left out without /H, the read-only file and
// those hidden or system stay after /D, with their folders.
TEST_P(NtfsOptions, ListsAndDeletesAsOnAnyOtherVolume) {
    both_trees();
    const Args commands[] = {{"/A"}, {"/A", "/H"}, {"/A", "/H", "/I"}, {"/T", "/H"}, {"/DIR"}, {"/DIR", "/H"}};
    for (const Args& command : commands) {
        Args on_c{"C:\\T"}, on_d{"D:\\T"};
        on_c.insert(on_c.end(), command.begin(), command.end());
        on_d.insert(on_d.end(), command.begin(), command.end());
        Result c = ramix(on_c), d = ramix(on_d);
        SCOPED_TRACE(d.out);
        EXPECT_EQ(as_on_c(d.out), c.out);
        EXPECT_EQ(as_on_c(d.err), c.err);
        EXPECT_EQ(d.status, c.status);
    }
    Lines listed = lines(ramix({"D:\\T", "/A"}).out);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "D:\\T\\HID.TXT"), 0);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "D:\\T\\HIDDIR\\IN.TXT"), 0);
    listed = lines(ramix({"D:\\T", "/A", "/H"}).out);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "D:\\T\\HIDDIR\\IN.TXT"), 1);

    Result c = ramix({"/D", "C:\\T", "/YES"}), d = ramix({"/D", "D:\\T", "/YES"});
    EXPECT_EQ(as_on_c(d.out), c.out);
    EXPECT_EQ(as_on_c(d.err), c.err);
    EXPECT_EQ(d.status, 2);
    EXPECT_EQ(below("d/T"), below("c/T"));
    EXPECT_TRUE(exists("d/T/RO.TXT"));
    EXPECT_EQ(exists("d/T/MODE.TXT"), mount().modes_kept);
    EXPECT_FALSE(exists("d/T/PLAIN.TXT"));
}

// A copy onto NTFS gives each file its source's bits in the word Windows
// reads (as a new file, not backed up yet), and a copy back keeps them
// as the scratch tree's file system does. The system file stays behind
// and each folder is made anew, plain, both ways as on any volume. A name
// Windows can't use is refused where the mount says so, and the copy
// ends there.
TEST_P(NtfsOptions, CopiesCarryTheBitsWindowsReads) {
    both_trees();
    Result to = ramix({"/C", "C:\\T", "D:\\CT", "/H", "/QUIET"});
    EXPECT_EQ(to.status, 0) << to.err;
    const std::pair<const char*, std::uint32_t> words[] = {
        {"PLAIN.TXT", 0x20}, {"RO.TXT", 0x21}, {"HID.TXT", 0x22}, {"HIDDIR/IN.TXT", 0x20}};
    for (const auto& [rel, word] : words) EXPECT_EQ(windows_word(path("d/CT/") + rel) & 0x27, word) << rel;
    EXPECT_EQ(windows_word(path("d/CT/MODE.TXT")) & 0x27, mount().modes_kept ? 0x21u : 0x20u);
    EXPECT_FALSE(exists("d/CT/SYS.TXT"));
    EXPECT_EQ(windows_word(path("d/CT/HIDDIR")) & 0x07, 0u);

    // C:\B names as many characters as C:\T, so that the listings' columns
    // line up.
    Result back = ramix({"/C", "D:\\CT", "C:\\B", "/H", "/QUIET"});
    EXPECT_EQ(back.status, 0) << back.err;
    for (const Args& listing : {Args{"/A"}, Args{"/A", "/H", "/I"}}) {
        Args of_t{"C:\\T"}, of_back{"C:\\B"};
        of_t.insert(of_t.end(), listing.begin(), listing.end());
        of_back.insert(of_back.end(), listing.begin(), listing.end());
        std::string t = ramix(of_t).out, copied = ramix(of_back).out;
        for (std::size_t at = 0; (at = copied.find("C:\\B", at)) != std::string::npos;) copied[at + 3] = 'T';
        // The hidden folder came back plain, so its file is listed
        // without /H.
        if (listing.size() == 1) t += "C:\\T\\HIDDIR\\IN.TXT\n";
        EXPECT_EQ(copied, t);
    }
    struct stat st {};
    ASSERT_EQ(::stat(path("c/B/RO.TXT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u);

    write("c/WN/AUX", "a device name to Windows");
    Result named = ramix({"/C", "C:\\WN", "D:\\WN", "/QUIET"});
    if (mount().windows_names) {
        EXPECT_EQ(named.status, 1);
        EXPECT_EQ(named.err, banner(build()) + "ramix: could not write destination file: D:\\WN\\AUX (Invalid argument)\n");
        EXPECT_EQ(below("d/WN"), Lines{});
    } else {
        EXPECT_EQ(named.status, 0) << named.err;
        EXPECT_EQ(content("d/WN/AUX"), "a device name to Windows");
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, NtfsOptions, ::testing::Combine(::testing::ValuesIn(kBuilds), ::testing::ValuesIn(kMounts)),
                         [](const ::testing::TestParamInfo<std::tuple<std::string, Mount>>& info) {
                             std::string b = std::get<0>(info.param);
                             return b.substr(b.find('-') + 1) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace cli
