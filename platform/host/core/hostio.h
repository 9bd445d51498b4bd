// Host calls that newer kernels do in one step, with the older way as the
// fallback where the kernel lacks them.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/core/names.h"
#include "platform/host/core/result.h"

namespace host {

// Reads the directory open as fd from where its listing stands to its end,
// through buffer, and gives each entry but "." and ".." to each (name and
// the listing's type field) until each returns false. The program's own
// temporaries (names.h) are never given: temporaries gets their names,
// where it is given, for the removal of those whose run is gone. Success
// when the listing was read to its end or each stopped it; the host's
// failure otherwise.
template <typename Each>
Status read_listing(int fd, char* buffer, std::size_t size, Each&& each,
                    std::vector<std::string>* temporaries = nullptr) {
    for (;;) {
        ssize_t n = ::getdents64(fd, buffer, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failure("getdents64", errno);
        }
        if (n == 0) return {};
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(buffer + at);
            at += e->d_reclen;
            std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            if (is_temporary_name(name)) {
                if (temporaries != nullptr) temporaries->emplace_back(name);
                continue;
            }
            if (!each(name, e->d_type)) return {};
        }
    }
}

// The calls of newer kernels that the host layer uses where the kernel has
// them. Each counts as there until the kernel is found to lack it, and
// then as missing for the rest of the run. Safe from any thread: one that
// hasn't heard yet asks the kernel once more, which answers the same.
enum class NewerCall { kGetxattrat, kStatx };
bool kernel_has(NewerCall call);
void kernel_lacks(NewerCall call);

// getxattr(2) of the entry name relative to the directory dirfd, never
// following a final symbolic link; with name "", of the file open as
// dirfd itself (fgetxattr, so not an O_PATH descriptor). Where the kernel can't look up an
// extended attribute relative to a descriptor, the directory is named by
// its descriptor's entry in /proc, which the kernel doesn't re-resolve.
// The length of the value (with size 0, the size it needs).
OrErrno<std::size_t> read_xattr(int dirfd, const char* name, const char* attribute, char* buffer, std::size_t size);

// The path under /proc/self/fd that names what the descriptor fd is open
// on, for the calls that take only a path; used with descriptors that
// can't be followed anywhere else (O_PATH of a file or directory).
std::string fd_path(int fd);

}  // namespace host
