// Host calls that newer kernels do in one step, with the older way as the
// fallback where the kernel lacks them.
#pragma once

#include <sys/types.h>

#include <string>

namespace host {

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

}  // namespace host
