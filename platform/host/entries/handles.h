// The handles that a system's file calls give out for open files: small
// numbers standing for host descriptors, as few at a time as the system
// allows a process, so that a program that leaves files open runs out of
// handles as it would there.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <vector>

#include "platform/host/entries/fileops.h"

namespace host {

struct OpenHandle {
    int fd = -1;
    Access access = Access::kRead;
    Share share = Share::kAny;
    dev_t dev = 0;  // the file open
    ino_t ino = 0;
};

class HandleTable {
public:
    // Handles first to limit - 1; those below first are the standard
    // handles, which these tables don't serve.
    HandleTable(unsigned first, unsigned limit) : first_(first), slots_(limit > first ? limit - first : 0) {}

    // The lowest free handle for the file; too many open files (EMFILE)
    // when all are taken.
    OrErrno<unsigned> add(const OpenHandle& file) {
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            if (slots_[i].fd >= 0) continue;
            slots_[i] = file;
            return first_ + static_cast<unsigned>(i);
        }
        return verdict(EMFILE);
    }
    bool full() const {
        for (const OpenHandle& slot : slots_)
            if (slot.fd < 0) return false;
        return true;
    }
    // Whether opening the file dev and ino name with access and share
    // would clash with a handle open on it: one that denies writers
    // against a request to write, or one open for writing against a
    // request that denies writers.
    bool conflicts(dev_t dev, ino_t ino, Access access, Share share) const {
        for (const OpenHandle& slot : slots_) {
            if (slot.fd < 0 || slot.dev != dev || slot.ino != ino) continue;
            if (slot.share == Share::kDenyWriters && access != Access::kRead) return true;
            if (share == Share::kDenyWriters && slot.access != Access::kRead) return true;
        }
        return false;
    }
    // The open file of a handle, nullptr when the handle isn't open.
    OpenHandle* find(unsigned handle) {
        if (handle < first_ || handle - first_ >= slots_.size()) return nullptr;
        OpenHandle& slot = slots_[handle - first_];
        return slot.fd >= 0 ? &slot : nullptr;
    }
    // Frees a handle, giving its file; false when the handle isn't open.
    bool take(unsigned handle, OpenHandle& out) {
        OpenHandle* slot = find(handle);
        if (slot == nullptr) return false;
        out = *slot;
        *slot = OpenHandle{};
        return true;
    }
    // Calls visit with the file of every open handle.
    template <typename Visit>
    void each(Visit&& visit) const {
        for (const OpenHandle& slot : slots_)
            if (slot.fd >= 0) visit(slot);
    }

private:
    unsigned first_;
    std::vector<OpenHandle> slots_;  // a free slot has fd -1
};

}  // namespace host
