// A small tmpfs for the tests of a full disk, mounted in a mount namespace
// of the test process's own: nothing outside the test sees it, children
// started afterwards do, and it goes with the process.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace testsupport {

// Mounts a tmpfs of the size given ("1m") on the directory dir, with room
// for that many inodes where inodes is nonzero (its root directory takes
// one). False, with the reason in why, where the host refuses (not root,
// no namespaces in a container).
inline bool mount_tmpfs(const std::string& dir, const std::string& size, std::string& why, unsigned inodes = 0) {
    if (::unshare(CLONE_NEWNS) != 0) {
        why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
        return false;
    }
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why = std::string("making the mounts private: ") + std::strerror(errno);
        return false;
    }
    std::string options = "size=" + size + ",mode=0755";
    if (inodes != 0) options += ",nr_inodes=" + std::to_string(inodes);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        why = std::string("mount -t tmpfs: ") + std::strerror(errno);
        return false;
    }
    return true;
}

inline void unmount(const std::string& dir) { ::umount2(dir.c_str(), MNT_DETACH); }

}  // namespace testsupport
