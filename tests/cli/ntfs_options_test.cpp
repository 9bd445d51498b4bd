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
#include "unit/support/proc_watch.h"
#include "unit/support/test_data.h"

namespace cli {
namespace {

using Lines = std::vector<std::string>;
using testsupport::utc;

// Whether a file system is mounted on dir, as /proc/self/mountinfo shows.
bool mounted(const std::string& dir) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, point;
        if (fields >> id >> parent >> devno >> root >> point && point == dir) return true;
    }
    return false;
}

// An NTFS image of 16 MiB made with mkntfs -F -f, mounted on dir by the
// driver given (ntfs-3g, lowntfs-3g) with the options given, in a mount
// namespace of the test process's own. The driver runs in the foreground
// (no_detach) as a child that ends (and unmounts) when the test process ends, however
// it ends. Where the host can't, why() says what is missing.
class NtfsVolume {
public:
    NtfsVolume(const std::string& image, const std::string& dir, const std::string& driver,
               const std::string& options)
        : dir_(dir) {
        int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            why_ = std::string("no FUSE here: /dev/fuse: ") + std::strerror(errno);
            return;
        }
        ::close(fd);
        std::string mkntfs = hostprogram("mkntfs", "/sbin:/usr/sbin");
        std::string mount = hostprogram(driver, "/sbin:/usr/sbin:/bin");
        if (mkntfs.empty() || mount.empty()) {
            why_ = "no mkntfs or " + driver + " (apt-get install ntfs-3g)";
            return;
        }
        fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        bool sized = fd >= 0 && ::ftruncate(fd, 16 << 20) == 0;
        if (fd >= 0) ::close(fd);
        Result made = sized ? runexe(mkntfs, {"-F", "-f", "-q", image}) : Result{};
        if (made.status != 0) {
            why_ = "mkntfs: " + (sized ? made.err : std::string(std::strerror(errno)));
            return;
        }
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why_ = "a mount namespace of its own: " + std::string(std::strerror(errno));
            return;
        }
        std::vector<std::string> args{mount, "-o", options.empty() ? "no_detach" : "no_detach," + options, image, dir};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t parent = ::getpid();
        driver_ = ::fork();
        if (driver_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(127);
            int null = ::open("/dev/null", O_RDWR);
            if (null < 0) ::_exit(127);
            for (int i = 0; i < 3; ++i) ::dup2(null, i);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        bool ended = false;
        auto up = [&] {
            if (::waitpid(driver_, nullptr, WNOHANG) == driver_) ended = true;
            return ended || mounted(dir_);
        };
        if (driver_ > 0 && testsupport::wait_until(up, std::chrono::seconds(30)) && !ended) return;
        if (ended) driver_ = -1;
        why_ = driver + " did not mount the image";
    }
    ~NtfsVolume() {
        if (driver_ <= 0) return;
        if (::umount2(dir_.c_str(), 0) != 0) ::kill(driver_, SIGTERM);
        ::waitpid(driver_, nullptr, 0);
        if (mounted(dir_)) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    NtfsVolume(const NtfsVolume&) = delete;
    NtfsVolume& operator=(const NtfsVolume&) = delete;

    bool ready() const { return why_.empty(); }
    const std::string& why() const { return why_; }

private:
    std::string dir_;
    std::string why_;
    pid_t driver_ = -1;
};

// Windows' attribute word of a host file, as ntfs-3g gives it; ~0 where
// it can't be read.
std::uint32_t windows_word(const std::string& file) {
    unsigned char be[4];
    if (::lgetxattr(file.c_str(), "system.ntfs_attrib_be", be, sizeof be) != sizeof be) return ~0u;
    return std::uint32_t{be[0]} << 24 | std::uint32_t{be[1]} << 16 | std::uint32_t{be[2]} << 8 | be[3];
}

bool set_windows_word(const std::string& file, std::uint32_t word) {
    unsigned char be[4] = {static_cast<unsigned char>(word >> 24), static_cast<unsigned char>(word >> 16),
                           static_cast<unsigned char>(word >> 8), static_cast<unsigned char>(word)};
    return ::lsetxattr(file.c_str(), "system.ntfs_attrib_be", be, sizeof be, 0) == 0;
}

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
