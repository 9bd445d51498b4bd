// Host calls that newer kernels do in one step, with the older way as the
// fallback where the kernel lacks them.
#pragma once

#include <sys/types.h>

#include <string>

namespace host {

// Opens a directory for reading without passing through any symbolic
// link on the way (the last component included). -1 and errno otherwise;
// ELOOP when a link was met.
int open_dir_no_links(const std::string& path);

// getxattr(2) of the entry name relative to dirfd, never following a
// final symbolic link. dir is the host path of dirfd with a trailing '/'
// ("" when name is a full path), used where the kernel can't look up
// relative to a descriptor.
ssize_t read_xattr(int dirfd, const std::string& dir, const char* name, const char* attribute,
                   char* buffer, std::size_t size);

}  // namespace host
