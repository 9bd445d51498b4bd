/*
 * Turns RAMIX_THREADS and the processor affinity into one worker count, and starts threads on
 * request. The error text and the count each parse the setting on their own and keep the result of
 * their first call, so a later change to the environment doesn't alter them. start_threads doesn't
 * consult that count: its caller passes the number wanted.
 */
#include "platform/host/process/threads.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "platform/host/process/messages.h"
#include "platform/host/process/system.h"

namespace host {

namespace {

// What RAMIX_THREADS says: unset or "auto", a count from 0 to
// kMostThreadsAsked written in decimal digits alone, or something else,
// which the programs refuse at their start (thread_setting_error).
struct ThreadSetting {
    bool valid = true;
    bool automatic = true;
    unsigned count = 0;
};

constexpr unsigned kMostThreadsAsked = 256;
constexpr unsigned kMostWorkers = 64;
constexpr unsigned kMostAutomaticWorkers = 16;

std::atomic<std::uint64_t> started_so_far{0};

ThreadSetting thread_setting() {
    ThreadSetting s;
    const char* env = std::getenv("RAMIX_THREADS");
    if (env == nullptr || std::string_view(env) == "auto") return s;
    s.automatic = false;
    // A variable that is set but empty is invalid, since decimal_setting refuses empty text.
    s.valid = decimal_setting(env, kMostThreadsAsked, s.count);
    return s;
}

// Three cores also give 2; 8 give 7, and from 17 on the cap holds at 16.
unsigned workers_for(unsigned cores) {
    if (cores <= 1) return 0;
    if (cores == 2) return 2;
    return std::min(cores - 1, kMostAutomaticWorkers);
}

unsigned count_workers() {
    ThreadSetting s = thread_setting();
    if (!s.valid) return 0;
    if (s.automatic) {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
        return workers_for(static_cast<unsigned>(CPU_COUNT(&set)));
    }
    // The range accepted is wider than the range used: 100 is valid but yields 64, while 257 is
    // refused.
    return s.count <= 1 ? 0u : std::min(s.count, kMostWorkers);
}

}  // namespace

const char* thread_setting_error() {
    // Static, so that the pointer handed out stays good after the call.
    static const std::string error = [] {
        if (thread_setting().valid) return std::string();
        return "RAMIX_THREADS: \"" + shown(std::getenv("RAMIX_THREADS")) +
               "\" is not \"auto\" or a number from 0 to " + std::to_string(kMostThreadsAsked);
    }();
    return error.empty() ? nullptr : error.c_str();
}

unsigned worker_threads() {
    static const unsigned n = count_workers();
    return n;
}

unsigned start_threads(std::vector<std::thread>& threads, unsigned count, void (*body)()) {
    sigset_t all, old;
    sigfillset(&all);
    // A thread inherits its creator's mask; blocking inside body instead would leave a gap in
    // which a signal could land there.
    pthread_sigmask(SIG_BLOCK, &all, &old);  // what a new thread starts with
    unsigned started = 0;
    for (; started < count; ++started) {
        try {
            threads.emplace_back(body);
        } catch (const std::exception&) {  // no thread (std::system_error), or no room to note it (std::bad_alloc)
            break;
        }
    }
    // Reached after a failed start too, so the caller gets its own mask back.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    started_so_far.fetch_add(started, std::memory_order_relaxed);
    return started;
}

std::uint64_t threads_started() { return started_so_far.load(std::memory_order_relaxed); }

}  // namespace host
