// Host calls that newer kernels do in one step, with the older way as the
// fallback where the kernel lacks them.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

namespace host {

// Reads the directory open as fd from where its listing stands to its end,
// through buffer, and gives each entry but "." and ".." to each (name and
// the listing's type field) until each returns false. False and errno
// when the host refuses; true when the listing was read to its end or
// each stopped it.
template <typename Each>
bool read_listing(int fd, char* buffer, std::size_t size, Each&& each) {
    for (;;) {
        ssize_t n = ::getdents64(fd, buffer, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(buffer + at);
            at += e->d_reclen;
            std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            if (!each(name, e->d_type)) return true;
        }
    }
}

// getxattr(2) of the entry name relative to the directory dirfd, never
// following a final symbolic link; with name "", of the file open as
// dirfd itself (fgetxattr, so not an O_PATH descriptor). Where the kernel can't look up an
// extended attribute relative to a descriptor, the directory is named by
// its descriptor's entry in /proc, which the kernel doesn't re-resolve.
ssize_t read_xattr(int dirfd, const char* name, const char* attribute, char* buffer, std::size_t size);

// The path under /proc/self/fd that names what the descriptor fd is open
// on, for the calls that take only a path; used with descriptors that
// can't be followed anywhere else (O_PATH of a file or directory).
std::string fd_path(int fd);

// Opens (or with O_CREAT makes) what the absolute host path names, in one
// step: openat2(2) with RESOLVE_NO_SYMLINKS and RESOLVE_NO_MAGICLINKS, so
// that the kernel refuses (ELOOP) wherever a symbolic link stands on the
// way or at the end, whatever is swapped for what meanwhile, and there is
// no moment between a check of the way and its use. The path must hold no
// "." or ".." component. -1 and errno on failure; ENOSYS where the kernel
// can't do it (found out once, with a probe, and not asked again), so that
// the caller takes the way component by component instead.
int open_beneath(const char* path, int flags, mode_t mode);
bool can_open_beneath();

}  // namespace host
