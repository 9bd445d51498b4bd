#include "platform/host/entries/freeing.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "platform/host/process/spawn.h"
#include "platform/host/process/threads.h"
#include "platform/host/volume/volume.h"

namespace host {

namespace {

// More threads than this freed no faster on a disk that discards (the
// device's waits then queue up); freeing.h says it too.
constexpr unsigned kMostFreeingThreads = 8;
// Descriptors waiting at which the program's thread wakes a thread that
// sleeps, while others are awake.
constexpr std::size_t kWakeAt = 4;

// The freeing threads and what waits for them. The program's thread
// alone hands descriptors in, starts the threads and stops them; a thread
// takes one descriptor at a time, so that the waits of several overlap.
// The threads are started as files come to them, up to freeing_threads(),
// and live until the run ends (stop_freeing, at exit): waiting for every
// file to be freed (free_what_waits) leaves them waiting for more.
struct Freeing {
    std::mutex lock;
    std::condition_variable work;
    std::condition_variable drained;  // with lock: held has come to 0
    std::vector<int> waiting;  // descriptors to close, under lock
    unsigned idle = 0;         // threads waiting for work, under lock
    unsigned started = 0;      // threads running, under lock
    bool stopping = false;     // under lock
    bool paused = false;       // under lock (pause_freeing)
    bool draining = false;     // under lock: the program's thread waits on drained
    std::vector<std::thread> threads;  // the program's thread only
    bool at_exit = false;              // stop_freeing registered
    // Descriptors handed in and not yet closed.
    std::atomic<std::size_t> held{0};
    std::atomic<std::uint64_t> freed{0};
};

Freeing& freeing() {
    // Never destroyed: its threads may still run while the process ends;
    // stop_freeing, run at exit, ends them first.
    static Freeing* f = new Freeing;
    // A child finds the room of the files the program removed: those still
    // waiting for a freeing thread are freed before it starts.
    static const bool registered = (on_child_run({[] { (void)free_what_waits(); }, nullptr}), true);
    (void)registered;
    return *f;
}

void let_go(int fd) {
    ::close(fd);
    freeing().held.fetch_sub(1, std::memory_order_relaxed);
}

void freer() {
    Freeing& f = freeing();
    std::unique_lock<std::mutex> lock(f.lock);
    for (;;) {
        while ((f.waiting.empty() || f.paused) && !f.stopping) {
            ++f.idle;
            f.work.wait(lock);
            --f.idle;
        }
        if (f.waiting.empty()) return;  // stopping, with nothing left
        int fd = f.waiting.back();
        f.waiting.pop_back();
        // The program's thread wakes one thread only when several wait
        // (kWakeAt): the one woken wakes the next while more do.
        bool wake_next = !f.waiting.empty() && f.idle > 0;
        lock.unlock();
        if (wake_next) f.work.notify_one();
        let_go(fd);
        f.freed.fetch_add(1, std::memory_order_relaxed);
        lock.lock();
        // Told under the lock, so that a wait that found files still held
        // is waiting by now.
        if (f.draining && f.held.load(std::memory_order_relaxed) == 0) f.drained.notify_all();
    }
}

// One more freeing thread; false where none could be started.
bool start_freer(Freeing& f) {
    if (!f.at_exit) {
        std::atexit(stop_freeing);
        f.at_exit = true;
    }
    {
        std::lock_guard<std::mutex> guard(f.lock);
        ++f.started;
    }
    if (start_threads(f.threads, 1, freer) == 1) return true;
    std::lock_guard<std::mutex> guard(f.lock);
    --f.started;
    return false;
}

}  // namespace

unsigned freeing_threads() {
    static const unsigned n = std::min(worker_threads(), kMostFreeingThreads);
    return n;
}

UniqueFd hold_for_freeing(int dir, const char* name, const struct stat& described) {
    if (!S_ISREG(described.st_mode) || described.st_size <= 0 || freeing_threads() == 0) return UniqueFd();
    Freeing& f = freeing();
    if (f.held.load(std::memory_order_relaxed) >= freeing_window()) return UniqueFd();
    if (!volume_has(described.st_dev, Trait::kFreesOffThread, dir)) return UniqueFd();
    return UniqueFd(::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

void free_later(UniqueFd held) {
    if (!held) return;
    Freeing& f = freeing();
    bool handed = false;
    bool wake = false;
    bool start = false;
    {
        std::lock_guard<std::mutex> guard(f.lock);
        if (!f.stopping) {
            try {
                f.waiting.push_back(held.get());
                f.held.fetch_add(1, std::memory_order_relaxed);
                handed = true;
                // A thread that is awake comes by anyway; one is woken
                // when none is, or once a few wait.
                wake = f.idle > 0 && (f.idle == f.started || f.waiting.size() >= kWakeAt);
                start = f.idle == 0 && f.started < freeing_threads();
            } catch (const std::bad_alloc&) {
            }
        }
    }
    if (!handed) return;  // freed here, as held goes
    held.release();
    if (wake)
        f.work.notify_one();
    else if (start)
        start_freer(f);  // where none starts, those running take it
    if (f.threads.empty()) {
        // No thread at all, to take it or to wait for the lock meanwhile:
        // the file is freed here after all.
        std::lock_guard<std::mutex> guard(f.lock);
        if (!f.waiting.empty()) {
            let_go(f.waiting.back());
            f.waiting.pop_back();
        }
    }
}

bool free_what_waits() {
    // Only the program's thread hands files in: none is added meanwhile.
    // A count of 0 is one every close has been made for.
    Freeing& f = freeing();
    if (f.held.load(std::memory_order_relaxed) == 0) return false;
    // What no thread has taken yet is freed here, paused or not; then the
    // wait is for those the threads are closing.
    std::vector<int> untaken;
    std::unique_lock<std::mutex> lock(f.lock);
    untaken.swap(f.waiting);
    lock.unlock();
    for (int fd : untaken) let_go(fd);
    lock.lock();
    f.waiting.swap(untaken);  // its room kept for the next files
    f.waiting.clear();
    f.draining = true;
    f.drained.wait(lock, [&f] { return f.held.load(std::memory_order_relaxed) == 0; });
    f.draining = false;
    return true;
}

bool room_freed(int err) { return (err == ENOSPC || err == EDQUOT) && free_what_waits(); }

std::uint64_t freed_off_thread() { return freeing().freed.load(std::memory_order_relaxed); }

void pause_freeing(bool paused) {
    Freeing& f = freeing();
    {
        std::lock_guard<std::mutex> guard(f.lock);
        f.paused = paused;
    }
    f.work.notify_all();
}

void stop_freeing() {
    Freeing& f = freeing();
    {
        std::lock_guard<std::mutex> guard(f.lock);
        f.stopping = true;
    }
    f.work.notify_all();
    for (std::thread& t : f.threads) t.join();
    f.threads.clear();
    std::lock_guard<std::mutex> guard(f.lock);
    f.started = 0;
    f.stopping = false;
}

}  // namespace host
