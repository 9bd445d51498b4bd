// Removed files freed off the program's thread.
//
// Removing a file's last name frees its blocks once nothing holds the file
// any more. Where the removal holds a descriptor of the file's own across
// the unlink, that moment is the descriptor's close, and one of this
// part's threads makes it: the removal returns with the name gone, and the
// freeing overlaps with the program's next steps and with other files'
// freeing. Freeing is the slow part of removing small files on a file
// system that discards freed blocks at once (a virtual disk mounted with
// `discard` waits for the device on every file) and of removing any large
// file (all its extents are released).
//
// What a removal reports does not change, nor what a search of the
// directory finds after it: the name is gone when the removal returns.
// The blocks are freed a moment later (at most freeing_window() files
// wait), and all of them before the process ends. Only file systems that
// forget a removed file's name at once while it is held are used so (the
// volume's kFreesOffThread: ext4, XFS, Btrfs); a network file system keeps
// a held file under another name until its close, which a directory's
// removal right after would meet.
// Without threads (RAMIX_THREADS 0 or 1), or with no descriptor to spare,
// a file is freed at its removal, by the program's thread.
// The threads start as files come to them, up to freeing_threads(), and
// live until the run ends: waiting for every file to be freed leaves them
// waiting for the next.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "platform/host/core/descriptors.h"

namespace host {

// A descriptor (O_PATH, no link followed) that holds the file name names in
// dir, opened just before its removal, for free_later; empty where holding
// it gains nothing (described says it is no plain file with contents, or
// the file system isn't one of those above), where no thread would free
// it, or where the descriptors to spare are taken. The program's thread
// only.
UniqueFd hold_for_freeing(int dir, const char* name, const struct stat& described);

// After the removal: the file's blocks are freed at held's close, which a
// freeing thread makes (or this call, where none can take it now). The
// program's thread only.
void free_later(UniqueFd held);

// Waits until every file handed to the freeing threads is freed: true
// when one was still waiting. Until then its blocks and its inode count
// as used; a child is started only once this returns, so that it finds
// that room. The program's thread only.
bool free_what_waits();

// Whether a call that failed with err may find room now: err says the
// disk or the quota is full (ENOSPC, EDQUOT), and files were still
// waiting to be freed, which now are. The call is then made once more, as
// it would have found the room had they been freed at their removal. A
// write asks this of each failure. The program's thread only.
bool room_freed(int err);

// Makes call, a system call that takes room (a file's creation, a link, a
// directory's making, a rename) and returns -1 with errno when it fails,
// and makes it once more where room_freed says so. errno is the last
// call's. The program's thread only.
template <class Call>
auto with_room(Call&& call) -> decltype(call()) {
    auto rc = call();
    if (rc >= 0) return rc;
    int err = errno;
    if (room_freed(err)) return call();
    errno = err;
    return rc;
}

// The most threads that free removed files: worker_threads(), at most 8
// (more freed no faster on a disk that discards).
unsigned freeing_threads();

// Files a freeing thread has freed so far: for tests.
std::uint64_t freed_off_thread();

// For tests: while paused, the freeing threads take no file, and what is
// handed to them waits (free_what_waits and stop_freeing still free it).
void pause_freeing(bool paused);

// Ends the freeing threads once every file handed to them is freed; the
// next free_later starts them again. At exit, and for tests.
void stop_freeing();

}  // namespace host
