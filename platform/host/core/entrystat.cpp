/*
 * Reads one entry's metadata into an EntryStat. stat_entry asks statx first, where the headers and
 * the kernel have it, and otherwise fstatat, whose result entry_stat converts. A failed call
 * leaves out untouched.
 */
#include "platform/host/core/entrystat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include "platform/host/core/hostio.h"

namespace host {

EntryStat entry_stat(const struct stat& st) {
    EntryStat out;
    out.mode = st.st_mode;
    out.dev = st.st_dev;
    out.ino = st.st_ino;
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.mtime = st.st_mtim;
    out.atime = st.st_atim;
    // struct stat has no portable birth time, so the modification time stands in, as it does below
    // when statx reports none.
    out.btime = st.st_mtim;
    out.ctime = st.st_ctim;
    return out;
}

Status stat_entry(int dirfd, const char* name, EntryStat& out) {
    // A symbolic link is described itself, never its target; an empty name means dirfd itself,
    // which fails with ENOENT without AT_EMPTY_PATH.
    const int flags = AT_SYMLINK_NOFOLLOW | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
#ifdef STATX_BTIME
    if (kernel_has(NewerCall::kStatx)) {
        struct statx sx {};
        if (::statx(dirfd, name, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
            out.mode = sx.stx_mode;
            out.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
            out.ino = sx.stx_ino;
            out.size = sx.stx_size;
            out.mtime = {static_cast<time_t>(sx.stx_mtime.tv_sec), static_cast<long>(sx.stx_mtime.tv_nsec)};
            out.atime = {static_cast<time_t>(sx.stx_atime.tv_sec), static_cast<long>(sx.stx_atime.tv_nsec)};
            if (sx.stx_mask & STATX_BTIME)
                out.btime = {static_cast<time_t>(sx.stx_btime.tv_sec), static_cast<long>(sx.stx_btime.tv_nsec)};
            else
                out.btime = out.mtime;
            out.ctime = {static_cast<time_t>(sx.stx_ctime.tv_sec), static_cast<long>(sx.stx_ctime.tv_nsec)};
            return {};
        }
        // Only ENOSYS falls through to fstatat; any other error, such as ENOENT, is the entry's
        // own answer.
        if (errno != ENOSYS) return failure("statx", errno);
        kernel_lacks(NewerCall::kStatx);
    }
#endif
    struct stat st {};
    if (::fstatat(dirfd, name, &st, flags) != 0) return failure("fstatat", errno);
    out = entry_stat(st);
    return {};
}

}  // namespace host
