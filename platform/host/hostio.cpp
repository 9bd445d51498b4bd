#include "platform/host/hostio.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace host {

namespace {

// 1 when the kernel has the call, 0 when it has been found to lack it.
std::atomic<int> have_getxattrat{1};

#if defined(__x86_64__) || defined(__aarch64__)
constexpr long kGetxattratCall = 464;
#else
constexpr long kGetxattratCall = -1;
#endif

struct XattrArgs {
    std::uint64_t value;
    std::uint32_t size;
    std::uint32_t flags;
};

bool lacks_call(int err) { return err == ENOSYS || err == EPERM; }

constexpr std::uint64_t kNoLinks = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

long openat2_call(const char* path, int flags, mode_t mode) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags);
    // The kernel takes a mode only with O_CREAT (or O_TMPFILE).
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = kNoLinks;
    return ::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
}

// Whether openat2 serves here: a kernel before 5.6 lacks it, and some
// sandboxes refuse it (ENOSYS or EPERM) while they allow openat.
bool probe_openat2() {
    long fd = openat2_call("/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    ::close(static_cast<int>(fd));
    return true;
}

}  // namespace

bool can_open_beneath() {
    static const bool can = probe_openat2();
    return can;
}

int open_beneath(const char* path, int flags, mode_t mode) {
    if (!can_open_beneath()) {
        errno = ENOSYS;
        return -1;
    }
    long fd;
    do fd = openat2_call(path, flags, mode);
    while (fd < 0 && errno == EINTR);
    return static_cast<int>(fd);
}

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

ssize_t read_xattr(int dirfd, const char* name, const char* attribute, char* buffer, std::size_t size) {
    if (name[0] == '\0') return ::fgetxattr(dirfd, attribute, buffer, size);
    if (have_getxattrat && kGetxattratCall > 0) {
        XattrArgs args{reinterpret_cast<std::uintptr_t>(buffer), static_cast<std::uint32_t>(size), 0};
        long n = ::syscall(kGetxattratCall, dirfd, name, AT_SYMLINK_NOFOLLOW, attribute, &args, sizeof args);
        if (n >= 0 || !lacks_call(errno)) return n;
        int err = errno;
        std::string full = fd_path(dirfd) + "/" + name;
        ssize_t m = ::lgetxattr(full.c_str(), attribute, buffer, size);
        // EPERM from both is the entry's own answer, not a missing call.
        if (m >= 0 || errno != EPERM || err == ENOSYS) have_getxattrat = 0;
        return m;
    }
    std::string full = fd_path(dirfd) + "/" + name;
    return ::lgetxattr(full.c_str(), attribute, buffer, size);
}

}  // namespace host
