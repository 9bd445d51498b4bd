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

#include <cerrno>
#include <cstddef>

namespace host {

// The share of the soft limit on open descriptors (raised to the hard
// limit the first time it is asked for) that the read-ahead may hold
// read, ahead of the walk (0: too few to read ahead at all). It leaves
// room for what a walk holds open besides (the ways of the lookups, the
// files of a copy, the standard streams).
std::size_t read_ahead_window();

// Whether err says the process or the system has no descriptor to spare.
inline bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }

// Closes every descriptor held only to serve later: the ways the lookups
// keep and what the read-ahead holds. What a search going on
// uses stays open. The program's own thread only.
void release_kept_descriptors();

// Runs open (a call that gives a descriptor, or -1 and errno); when it
// fails for want of descriptors, closes what is kept for later and runs it
// once more. The program's own thread only.
template <typename Open>
int open_retrying(Open&& open) {
    int fd = open();
    if (fd < 0 && out_of_descriptors(errno)) {
        release_kept_descriptors();
        fd = open();
    }
    return fd;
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
