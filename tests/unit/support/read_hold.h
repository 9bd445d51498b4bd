// Holds the reads of one file: each read by another process waits in the
// kernel until this side lets it go (fanotify's permission events), so that
// a test can act while a copy is certainly part way through the file, on
// any machine however busy. Where the kernel or the privileges don't allow
// it, nothing is held (fd < 0).
#pragma once

#include <fcntl.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace testsupport {

class ReadHold {
public:
    explicit ReadHold(const std::string& file) {
        if (file.empty()) return;
        fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC);
        if (fd_ >= 0 && ::fanotify_mark(fd_, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, file.c_str()) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~ReadHold() { end(); }
    ReadHold(const ReadHold&) = delete;
    ReadHold& operator=(const ReadHold&) = delete;
    int fd() const { return fd_; }
    // Takes the reads waiting now: lets them go when release says so,
    // keeps them held otherwise. Whether one is held.
    bool take(bool release) {
        char buffer[4096];
        ssize_t n;
        while (fd_ >= 0 && (n = ::read(fd_, buffer, sizeof buffer)) > 0) {
            for (auto* m = reinterpret_cast<fanotify_event_metadata*>(buffer); FAN_EVENT_OK(m, n);
                 m = FAN_EVENT_NEXT(m, n))
                if (m->fd >= 0) held_.push_back({m->fd, m->pid});
        }
        if (release) {
            for (const Held& h : held_) {
                fanotify_response r{h.event, FAN_ALLOW};
                (void)!::write(fd_, &r, sizeof r);
                ::close(h.event);
            }
            held_.clear();
        }
        return !held_.empty();
    }
    // Whether a read of the process pid is held now.
    bool holds(int pid) const {
        return std::any_of(held_.begin(), held_.end(), [&](const Held& h) { return h.pid == pid; });
    }
    // Lets every read go, those to come too.
    void end() {
        take(true);
        // Closing the group lets every read still held go on.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    struct Held {
        int event;
        int pid;
    };
    int fd_ = -1;
    std::vector<Held> held_;
};

}  // namespace testsupport
