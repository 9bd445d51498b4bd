/*
 * Reads extended attributes relative to a directory descriptor, trying the newer system call first
 * and a /proc path after it. What one call learns about the kernel is kept in process-wide flags,
 * so later calls go straight to the fallback.
 */
#include "platform/host/core/hostio.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace host {

namespace {

// Which newer calls the kernel was found to lack, by NewerCall.
struct MissingCalls {
    // Indexed by the value of NewerCall, so the size has to grow with that enum.
    std::atomic<bool> missing[2] = {};
};

MissingCalls missing_calls;

#if defined(__x86_64__) || defined(__aarch64__)
// Where the number is -1, the test for a positive number in read_xattr_at skips the new call.
constexpr long kGetxattratCall = 464;
#else
constexpr long kGetxattratCall = -1;
#endif

// Handed to the kernel by address together with its size, so the field order and widths are fixed
// by the system call.
struct XattrArgs {
    std::uint64_t value;
    std::uint32_t size;
    std::uint32_t flags;
};

// EPERM counts too, because a system call filter may answer it for a call it doesn't know.
bool lacks_call(int err) { return err == ENOSYS || err == EPERM; }

}  // namespace

bool kernel_has(NewerCall call) {
    // Relaxed order is enough, since the flag guards no other data.
    return !missing_calls.missing[static_cast<int>(call)].load(std::memory_order_relaxed);
}

void kernel_lacks(NewerCall call) {
    missing_calls.missing[static_cast<int>(call)].store(true, std::memory_order_relaxed);
}

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

namespace {

ssize_t read_xattr_at(int dirfd, const char* name, const char* attribute, char* buffer, std::size_t size) {
    if (name[0] == '\0') return ::fgetxattr(dirfd, attribute, buffer, size);
    int err = 0;  // why getxattrat failed, where it was tried
    if (kGetxattratCall > 0 && kernel_has(NewerCall::kGetxattrat)) {
        XattrArgs args{reinterpret_cast<std::uintptr_t>(buffer), static_cast<std::uint32_t>(size), 0};
        long n = ::syscall(kGetxattratCall, dirfd, name, AT_SYMLINK_NOFOLLOW, attribute, &args, sizeof args);
        if (n >= 0 || !lacks_call(errno)) return n;
        err = errno;
    }
    // This also settles what an EPERM meant: if the fallback succeeds or fails with another errno,
    // the new call is marked as lacking; EPERM from both leaves the flag alone.
    std::string full = fd_path(dirfd) + "/" + name;
    ssize_t m = ::lgetxattr(full.c_str(), attribute, buffer, size);
    // EPERM from both is the entry's own answer, not a missing call.
    if (err != 0 && (m >= 0 || errno != EPERM || err == ENOSYS)) kernel_lacks(NewerCall::kGetxattrat);
    return m;
}

}  // namespace

OrErrno<std::size_t> read_xattr(int dirfd, const char* name, const char* attribute, char* buffer, std::size_t size) {
    ssize_t n = read_xattr_at(dirfd, name, attribute, buffer, size);
    if (n < 0) return failure("getxattr", errno);
    return static_cast<std::size_t>(n);
}

}  // namespace host
