/*
 * Puts a fresh NTFS image behind a directory and reads or sets the attribute word of files there
 * through an extended attribute of the driver. The constructor probes the host, makes the image,
 * enters a mount namespace and forks the driver, stopping at the first failure with the reason in
 * why_, which is what ready() tests. The destructor undoes the mount and reaps the child.
 */
#include "cli/ntfsvolume.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "cli/harness.h"
#include "unit/support/proc_watch.h"

namespace cli {

NtfsVolume::NtfsVolume(const std::string& image, const std::string& dir, const std::string& driver,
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
    // O_EXCL makes an image path that already exists a failure, so no earlier file is formatted
    // over.
    fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool sized = fd >= 0 && ::ftruncate(fd, 16 << 20) == 0;
    if (fd >= 0) ::close(fd);
    Result made = sized ? runexe(mkntfs, {"-F", "-f", "-q", image}) : Result{};
    if (made.status != 0) {
        why_ = "mkntfs: " + (sized ? made.err : std::string(std::strerror(errno)));
        return;
    }
    // Has to come before the fork: the child inherits the namespace, so its mount shows up here.
    if (!privatemounts()) {
        why_ = "a mount namespace of its own: " + std::string(std::strerror(errno));
        return;
    }
    std::vector<std::string> args{mount, "-o", options.empty() ? "no_detach" : "no_detach," + options, image, dir};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must not change until execv.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    driver_ = ::fork();
    if (driver_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // A parent that died before prctl took effect would send no signal, so the child checks
        // for that itself.
        if (::getppid() != parent) ::_exit(127);
        int null = ::open("/dev/null", O_RDWR);
        if (null < 0) ::_exit(127);
        for (int i = 0; i < 3; ++i) ::dup2(null, i);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    bool ended = false;
    auto up = [&] {
        // This call also reaps the child, hence the -1 below: its pid must not be signalled or
        // waited for again. After a mere timeout driver_ stays set, and the destructor ends the
        // child.
        if (::waitpid(driver_, nullptr, WNOHANG) == driver_) ended = true;
        return ended || mounted(dir_);
    };
    if (driver_ > 0 && testsupport::wait_until(up, std::chrono::seconds(30)) && !ended) return;
    if (ended) driver_ = -1;
    why_ = driver + " did not mount the image";
}

NtfsVolume::~NtfsVolume() {
    if (driver_ <= 0) return;
    if (::umount2(dir_.c_str(), 0) != 0) ::kill(driver_, SIGTERM);
    ::waitpid(driver_, nullptr, 0);
    if (mounted(dir_)) ::umount2(dir_.c_str(), MNT_DETACH);
}

std::uint32_t windows_word(const std::string& file) {
    unsigned char be[4];
    // An error's -1 differs from 4 too, so failures and short values both give ~0.
    if (::lgetxattr(file.c_str(), "system.ntfs_attrib_be", be, sizeof be) != sizeof be) return ~0u;
    return std::uint32_t{be[0]} << 24 | std::uint32_t{be[1]} << 16 | std::uint32_t{be[2]} << 8 | be[3];
}

bool set_windows_word(const std::string& file, std::uint32_t word) {
    // Highest byte first: 0x21 is stored as 00 00 00 21.
    unsigned char be[4] = {static_cast<unsigned char>(word >> 24), static_cast<unsigned char>(word >> 16),
                           static_cast<unsigned char>(word >> 8), static_cast<unsigned char>(word)};
    return ::lsetxattr(file.c_str(), "system.ntfs_attrib_be", be, sizeof be, 0) == 0;
}

}  // namespace cli
