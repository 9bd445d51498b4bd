#include "platform/host/core/descriptors.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/host/core/changes.h"

namespace host {

namespace {

// Descriptors left aside for whatever a walk holds besides what is read
// ahead: the standard streams, the source and destination of a copy, the
// ways of the lookups and the searches open at every level of the deepest
// tree a 63-character path allows, a child's pipes.
constexpr std::size_t kAside = 48;

constexpr std::size_t kLargestWindow = 64;
constexpr std::size_t kLargestFreeing = 32;
// A window smaller than this would hand the workers too little to read
// ahead to be worth their hand-offs: there is no read-ahead then.
constexpr std::size_t kSmallestWindow = 2;

struct Limits {
    struct rlimit at_start {};
    bool known = false;  // at_start could be read
    rlim_t soft = 0;     // in force after raising
};

Limits raise_limit() {
    Limits l;
    if (::getrlimit(RLIMIT_NOFILE, &l.at_start) != 0) {
        l.soft = 1024;
        return l;
    }
    l.known = true;
    l.soft = l.at_start.rlim_cur;
    if (l.at_start.rlim_cur < l.at_start.rlim_max) {
        struct rlimit raised = l.at_start;
        raised.rlim_cur = raised.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) l.soft = raised.rlim_cur;
    }
    return l;
}

// What lets go of descriptors kept for later, besides the listings.
struct Releasers {
    static constexpr int kMost = 4;
    void (*each[kMost])() = {};
    int count = 0;
};

// What this part keeps for the process:
// - releasers: the first count of them are set, on the program's thread,
//   and stay for the life of the process;
// - limits and the two shares of its spare: read, raised and worked out
//   the first time any of them is asked for (until then the program runs
//   with the limit it was started with), then raised is set, and they
//   never change after: a child gets the limit at start back for its life
//   only (StartingLimit).
// Nothing in it is made at run time or ended at exit (constinit).
struct Descriptors {
    Releasers releasers;
    std::atomic<bool> raised{false};
    std::mutex raising;
    Limits limits;
    std::size_t read_ahead_window = 0;
    std::size_t freeing_window = 0;
};

Descriptors& descriptors() {
    static constinit Descriptors d;
    return d;
}

// A quarter of what the limit leaves beyond kAside (RLIM_INFINITY is the
// largest value), at most largest; 0 below kSmallestWindow.
std::size_t quarter_of_spare(const Limits& l, std::size_t largest) {
    auto n = static_cast<std::size_t>(std::min<rlim_t>(l.soft, 1u << 20));
    std::size_t quarter = (n > kAside ? n - kAside : 0) / 4;
    return quarter < kSmallestWindow ? 0 : std::min(quarter, largest);
}

const Descriptors& raised() {
    Descriptors& d = descriptors();
    if (d.raised.load(std::memory_order_acquire)) return d;
    std::lock_guard<std::mutex> guard(d.raising);
    if (!d.raised.load(std::memory_order_relaxed)) {
        d.limits = raise_limit();
        d.read_ahead_window = quarter_of_spare(d.limits, kLargestWindow);
        d.freeing_window = quarter_of_spare(d.limits, kLargestFreeing);
        d.raised.store(true, std::memory_order_release);
    }
    return d;
}

}  // namespace

std::size_t read_ahead_window() { return raised().read_ahead_window; }

std::size_t freeing_window() { return raised().freeing_window; }

void on_descriptor_shortage(void (*release)()) {
    Releasers& r = descriptors().releasers;
    if (r.count < Releasers::kMost) r.each[r.count++] = release;
}

void release_kept_descriptors() {
    release_listings();
    const Releasers& r = descriptors().releasers;
    for (int i = 0; i < r.count; ++i) r.each[i]();
}

StartingLimit::StartingLimit() {
    const Limits& l = raised().limits;
    if (!l.known || l.soft == l.at_start.rlim_cur) return;
    lowered_ = ::setrlimit(RLIMIT_NOFILE, &l.at_start) == 0;
}

StartingLimit::~StartingLimit() {
    if (!lowered_) return;
    const Limits& l = raised().limits;
    struct rlimit again = l.at_start;
    again.rlim_cur = l.soft;
    ::setrlimit(RLIMIT_NOFILE, &again);
}

}  // namespace host
