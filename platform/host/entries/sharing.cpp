// Sharing with other programs, as far as the host can tell it: a file
// another process writes is told by a read lease it keeps from us, and a
// source opened denying writers is watched for the changes the host can't
// stop.
#include <fcntl.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdint>

#include "platform/host/entries/fileparts.h"
#include "platform/host/process/system.h"

namespace host {

namespace {

// What is known of a source opened denying writers, from its open to its
// close.
struct Watch {
    bool watched = false;
    off_t size = 0;  // at the open
    struct timespec ctime {};
    // What its reads have taken so far. A source is open for reading
    // only, and the host layer never seeks: its position moves only by
    // reading, so once this reaches the size seen at the open, the
    // position is at least there.
    std::uint64_t consumed = 0;
    // The status taken by the read that found its end, for a status query
    // that comes next on that descriptor.
    bool status_fresh = false;
    EntryStat status;
};

// The sources watched, by descriptor, and the reads spared at their end.
// The program's thread alone.
struct Watches {
    ByFd<Watch> by_fd;
    std::uint64_t end_reads_spared = 0;
};

Watches& watches() {
    static Watches w;
    return w;
}

}  // namespace

bool held_for_writing(int fd) {
    if (!ignore_lease_signal() && ::fcntl(fd, F_SETSIG, SIGURG) != 0) return false;
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
        return false;
    }
    return errno == EAGAIN;
}

// A read lease can't be had on a descriptor open for writing, so the file
// is looked at through a descriptor of its own, read only; where the file
// can't be opened for reading nothing can be told.
bool writers_on(const HostPath& h) {
    auto probe = open_entry_of(h, O_RDONLY);
    if (!probe.ok()) return false;
    int fd = probe->get();
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && same_entry(st, h.st) && held_for_writing(fd);
}

void watch_source(int fd, const struct stat& st) {
    Watch& s = watches().by_fd.at(fd);
    s = Watch{};
    s.watched = true;
    s.size = st.st_size;
    s.ctime = st.st_ctim;
}

void note_consumed(int fd, std::size_t n) {
    Watch* s = watches().by_fd.find(fd);
    if (s != nullptr && s->watched) s->consumed += n;
}

bool source_changed(int fd) {
    Watch* s = watches().by_fd.find(fd);
    if (s == nullptr || !s->watched) return false;
    if (!stat_entry(fd, "", s->status)) return false;
    bool changed = s->status.size != static_cast<std::uint64_t>(s->size) || !same_time(s->status.ctime, s->ctime);
    s->status_fresh = !changed;
    return changed;
}

bool at_unchanged_end(int fd) {
    Watch* s = watches().by_fd.find(fd);
    // A file that says it is empty may be one whose reads make up their
    // content (procfs): it is read until a read finds nothing.
    if (s == nullptr || !s->watched || s->size <= 0 || s->consumed < static_cast<std::uint64_t>(s->size))
        return false;
    if (source_changed(fd)) return false;
    ++watches().end_reads_spared;
    return true;
}

void status_used(int fd) {
    if (Watch* s = watches().by_fd.find(fd)) s->status_fresh = false;
}

bool kept_status(int fd, EntryStat& out) {
    Watch* s = watches().by_fd.find(fd);
    if (s == nullptr || !s->status_fresh) return false;
    s->status_fresh = false;
    out = s->status;
    return true;
}

void unwatch(int fd) {
    if (Watch* s = watches().by_fd.find(fd)) *s = Watch{};
}

std::uint64_t reads_spared_at_end() { return watches().end_reads_spared; }

}  // namespace host
