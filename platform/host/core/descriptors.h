// How many descriptors the program may hold, and what it does when it runs
// out of them.
//
// The lookups hold the directories on the ways in use (the walk cursors
// of dirs.h: as many as the depth of those ways) and the read-ahead holds
// those of the directories it has read (readahead.h), within a window
// sized from the process's limit, which the program raises to the hard
// limit at its first use, as many tools do. When an open still fails for
// want of descriptors (EMFILE, ENFILE), the program's own thread closes
// what it keeps for later and tries once more; what fails then is
// reported as the system's "too many open files", never as a missing
// entry. Children get the limit back as the program found it, so that
// raising it changes nothing for them.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>

#include "platform/host/core/result.h"

namespace host {

// The share of the soft limit on open descriptors (raised to the hard
// limit the first time it is asked for) that the read-ahead may hold
// read, ahead of the walk (0: too few to read ahead at all). It leaves
// room for what a walk holds open besides (the ways of the lookups, the
// files of a copy, the standard streams).
std::size_t read_ahead_window();

// How many removed files may wait, held open, for a thread to free them
// (entries/freeing.h): another quarter of the spare, at most 32; 0 when too
// few are to spare.
std::size_t freeing_window();

// A descriptor owned: closed when its owner goes, unless released to
// another owner first. Closing keeps errno as it was, so that a failure
// being reported is not overwritten on the way out.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Whether err says the process or the system has no descriptor to spare.
inline bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }

// Closes every descriptor held only to serve later: the ways the lookups
// keep and what the read-ahead holds. What a search going on
// uses stays open. The program's own thread only.
void release_kept_descriptors();

// Registers what lets go of other descriptors kept for later use (at most
// a few, for the life of the process), for release_kept_descriptors: the
// open directories of the lookups register here, so that this layer needs
// to know nothing of them.
void on_descriptor_shortage(void (*release)());

// Runs open (the host call named call, which gives a descriptor, or -1
// and errno); when it fails for want of descriptors, closes what is kept
// for later and runs it once more. The descriptor it gives, owned, or its
// failure. The program's own thread only.
template <typename Open>
OrErrno<UniqueFd> open_retrying(const char* call, Open&& open) {
    int fd = open();
    if (fd < 0 && out_of_descriptors(errno)) {
        release_kept_descriptors();
        fd = open();
    }
    if (fd < 0) return failure(call, errno);
    return UniqueFd(fd);
}

// While one lives, the soft limit is the one the program was started
// with: a child started meanwhile inherits that. Opens that fail
// meanwhile on another thread (the read-ahead's) only leave their
// directory to its search.
class StartingLimit {
public:
    StartingLimit();
    ~StartingLimit();
    StartingLimit(const StartingLimit&) = delete;
    StartingLimit& operator=(const StartingLimit&) = delete;

private:
    bool lowered_ = false;
};

}  // namespace host
