#include "platform/host/core/descriptors.h"

#include <sys/resource.h>

#include <algorithm>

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

// Read and raised at first use, and never changed after: a child gets the
// limit at start back for its life only (StartingLimit).
const Limits& limits() {
    static const Limits l = raise_limit();
    return l;
}

// What the limit leaves beyond kAside (RLIM_INFINITY is the largest value).
std::size_t spare() {
    auto n = static_cast<std::size_t>(std::min<rlim_t>(limits().soft, 1u << 20));
    return n > kAside ? n - kAside : 0;
}

// A quarter of the spare, at most largest; 0 below kSmallestWindow.
std::size_t quarter_of_spare(std::size_t largest) {
    std::size_t quarter = spare() / 4;
    return quarter < kSmallestWindow ? 0 : std::min(quarter, largest);
}

}  // namespace

std::size_t read_ahead_window() {
    static const std::size_t n = quarter_of_spare(kLargestWindow);
    return n;
}

std::size_t freeing_window() {
    static const std::size_t n = quarter_of_spare(kLargestFreeing);
    return n;
}

namespace {

// What lets go of descriptors kept for later, besides the listings: the
// first count entries of each are set, on the program's thread, and stay
// for the life of the process.
struct Releasers {
    static constexpr int kMost = 4;
    void (*each[kMost])() = {};
    int count = 0;
};

Releasers releasers;

}  // namespace

void on_descriptor_shortage(void (*release)()) {
    if (releasers.count < Releasers::kMost) releasers.each[releasers.count++] = release;
}

void release_kept_descriptors() {
    release_listings();
    for (int i = 0; i < releasers.count; ++i) releasers.each[i]();
}

StartingLimit::StartingLimit() {
    const Limits& l = limits();
    if (!l.known || l.soft == l.at_start.rlim_cur) return;
    lowered_ = ::setrlimit(RLIMIT_NOFILE, &l.at_start) == 0;
}

StartingLimit::~StartingLimit() {
    if (!lowered_) return;
    struct rlimit raised = limits().at_start;
    raised.rlim_cur = limits().soft;
    ::setrlimit(RLIMIT_NOFILE, &raised);
}

}  // namespace host
