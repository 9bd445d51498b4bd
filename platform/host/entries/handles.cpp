/*
 * Hands out handles as slot index plus first_, with a negative fd alone marking a slot free, so
 * that one test decides what can be given, matched or found.
 */
#include "platform/host/entries/handles.h"

#include <cerrno>

namespace host {

OrErrno<unsigned> HandleTable::add(const OpenHandle& file) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].fd >= 0) continue;
        slots_[i] = file;
        return first_ + static_cast<unsigned>(i);
    }
    return verdict(EMFILE);
}

bool HandleTable::full() const {
    for (const OpenHandle& slot : slots_)
        if (slot.fd < 0) return false;
    return true;
}

bool HandleTable::conflicts(dev_t dev, ino_t ino, Access access, Share share) const {
    for (const OpenHandle& slot : slots_) {
        if (slot.fd < 0 || slot.dev != dev || slot.ino != ino) continue;
        // Two readers that both deny writers pass this test and the next, since neither has write
        // access.
        if (slot.share == Share::kDenyWriters && access != Access::kRead) return true;
        if (share == Share::kDenyWriters && slot.access != Access::kRead) return true;
    }
    return false;
}

OpenHandle* HandleTable::find(unsigned handle) {
    // With first_ 5 and 15 slots, handles 5 to 19 pass; testing against first_ beforehand keeps
    // the unsigned subtraction from wrapping.
    if (handle < first_ || handle - first_ >= slots_.size()) return nullptr;
    OpenHandle& slot = slots_[handle - first_];
    return slot.fd >= 0 ? &slot : nullptr;
}

bool HandleTable::take(unsigned handle, OpenHandle& out) {
    OpenHandle* slot = find(handle);
    if (slot == nullptr) return false;
    // The descriptor stays open and passes to out, copied before the reset puts fd back to -1 and
    // frees the slot for add.
    out = *slot;
    *slot = OpenHandle{};
    return true;
}

}  // namespace host
