// The stat of a host entry, as the attribute records and the searches
// need it, with the birth time where the host keeps one.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>

#include "platform/host/core/result.h"

namespace host {

// What the records need of a host entry.
struct EntryStat {
    mode_t mode = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint64_t size = 0;
    struct timespec mtime {};
    struct timespec atime {};
    struct timespec btime {};  // birth time; the modification time where the host has none
    struct timespec ctime {};  // change time: whatever changes the entry moves it
};

EntryStat entry_stat(const struct stat& st);

// lstat of name relative to the directory dirfd (or AT_FDCWD), with the
// birth time where the host keeps one; with name "", of what dirfd itself
// is open on, or why it can't be had.
Status stat_entry(int dirfd, const char* name, EntryStat& out);

}  // namespace host
