#include "platform/host/readahead.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "platform/host/names.h"

namespace host {

namespace {

// Directories read ahead and not yet searched, at most; and the entries
// they may hold together. A directory larger than a listing's share is
// left to its search.
constexpr std::size_t kWindow = 64;
constexpr std::size_t kWindowEntries = 16384;
constexpr std::size_t kListingEntries = 8192;
// A worker with nothing to do for this long ends; the next walk starts
// the workers again.
constexpr auto kIdleEnd = std::chrono::milliseconds(300);

// Where a directory comes in the walk: the indexes of the subdirectories
// that lead to it from where the read-ahead started, so that the order of
// the keys is the order of a depth-first walk (a directory before what
// lies below it, below it before its later siblings).
using Key = std::vector<std::uint32_t>;

void close_later(int fd);

// The descriptor of a directory read ahead, closed once nothing uses it.
struct Descriptor {
    int fd;
    explicit Descriptor(int f) : fd(f) {}
    ~Descriptor() { close_later(fd); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

// A directory as the read-ahead knows it before it has opened it: its
// name in its parent.
struct PlaceId {
    dev_t dev;  // of the parent
    ino_t ino;
    std::string name;
    bool operator==(const PlaceId&) const = default;
};
struct PlaceIdHash {
    std::size_t operator()(const PlaceId& d) const {
        return std::hash<std::string>()(d.name) ^ (static_cast<std::size_t>(d.ino) * 1000003u) ^ d.dev;
    }
};

// A directory to read: a name in a directory held open. What the pool's
// lock guards is marked.
struct Task {
    Key key;
    PlaceId place;
    std::shared_ptr<const void> holder;  // keeps parent_fd open
    int parent_fd;
    unsigned mask;
    bool reverse;  // its subdirectories are searched in reverse name order
    std::uint64_t epoch;
    enum class State { kPending, kReading, kDone };
    State state = State::kPending;                    // lock
    bool dropped = false;                             // lock: no longer wanted
    std::shared_ptr<const PreparedListing> listing;   // lock: when done
};
using TaskRef = std::shared_ptr<Task>;

struct TaskOrder {
    bool operator()(const TaskRef& a, const TaskRef& b) const { return a->key < b->key; }
};
using TaskSet = std::set<TaskRef, TaskOrder>;
using PlaceMap = std::unordered_map<PlaceId, TaskRef, PlaceIdHash>;

// ---- Waiting and waking ------------------------------------------------------
//
// The search hands work to the workers and takes listings from them many
// thousand times a second. A sleeping thread costs whoever wakes it a
// system call and the kernel's wake-up, which on these machines is dearer
// than the work handed over; so the pool's lock never puts a thread to
// sleep, and a thread is woken only when one is known to sleep.

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// A lock for the pool's short critical sections: a thread that finds it
// held spins, and gives up its processor to others after a while, rather
// than sleep in the kernel and be woken by a system call.
class SpinLock {
public:
    void lock() noexcept {
        for (unsigned spins = 0;;) {
            if (!held_.exchange(true, std::memory_order_acquire)) return;
            while (held_.load(std::memory_order_relaxed)) {
                if (++spins < 128)
                    cpu_relax();
                else
                    ::sched_yield();
            }
        }
    }
    void unlock() noexcept { held_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> held_{false};
};

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

// Something threads wait for: a waiter calls prepare, looks (under the
// pool's lock) whether what it waits for is there, and calls wait with
// what prepare returned when it is not, or cancel when it is. notify,
// called after what waiters look for was changed under the lock, wakes
// up to count of them; it makes no system call when none waits. A notify
// between prepare and wait makes wait return at once, so none is missed.
class Event {
public:
    std::uint32_t prepare() {
        waiters_.fetch_add(1, std::memory_order_seq_cst);
        return seq_.load(std::memory_order_seq_cst);
    }
    void cancel() { waiters_.fetch_sub(1, std::memory_order_seq_cst); }
    // False when timeout (if any) passed without a notify.
    bool wait(std::uint32_t seen, const struct timespec* timeout) {
        long rc = ::syscall(SYS_futex, word(), FUTEX_WAIT_PRIVATE, seen, timeout, nullptr, 0);
        bool timed_out = rc != 0 && errno == ETIMEDOUT;
        waiters_.fetch_sub(1, std::memory_order_seq_cst);
        return !timed_out;
    }
    void notify(int count) {
        seq_.fetch_add(1, std::memory_order_seq_cst);
        if (waiters_.load(std::memory_order_seq_cst) > 0) ::syscall(SYS_futex, word(), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
    }

private:
    std::uint32_t* word() { return reinterpret_cast<std::uint32_t*>(&seq_); }
    std::atomic<std::uint32_t> seq_{0};
    std::atomic<std::uint32_t> waiters_{0};
};

// ---- What the search is done with ---------------------------------------------
//
// Memory is dearest to free for a thread other than the one that took it,
// and closing a descriptor is a system call: both would cost the search
// more than taking a listing does. While workers run, the search leaves
// what it is done with (listings, the pool's records of tasks, the
// descriptors of directories read ahead) to them: they free it whenever
// they take a task, and the last one to end frees the rest.
struct Spent {
    SpinLock lock;  // taken last: never the pool's lock while holding this
    bool accepting = false;  // workers run, and one will come by
    std::vector<std::shared_ptr<const PreparedListing>> listings;
    std::vector<TaskSet::node_type> tasks;
    std::vector<PlaceMap::node_type> places;
    std::vector<int> fds;
};

Spent& spent() {
    static Spent* s = new Spent;  // never destroyed, as the pool
    return *s;
}

// Set while a worker frees what was left: the descriptors it meets are
// closed at once.
thread_local bool freeing_spent = false;

// Leaves item to the workers, or keeps it in place (for its owner to free)
// when none will come by.
template <typename Item>
bool leave(std::vector<Item> Spent::*list, Item& item) {
    Spent& s = spent();
    std::lock_guard<SpinLock> guard(s.lock);
    if (!s.accepting) return false;
    try {
        (s.*list).push_back(std::move(item));
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void close_later(int fd) {
    if (freeing_spent || !leave(&Spent::fds, fd)) ::close(fd);
}

void free_later(std::shared_ptr<const PreparedListing> listing) { leave(&Spent::listings, listing); }
void free_later(TaskSet::node_type node) { leave(&Spent::tasks, node); }
void free_later(PlaceMap::node_type node) { leave(&Spent::places, node); }

// What was left, taken to be freed and closed holding no lock.
struct SpentItems {
    std::vector<std::shared_ptr<const PreparedListing>> listings;
    std::vector<TaskSet::node_type> tasks;
    std::vector<PlaceMap::node_type> places;
    std::vector<int> fds;
    void release() {
        freeing_spent = true;
        listings.clear();
        tasks.clear();
        places.clear();
        freeing_spent = false;
        for (int fd : fds) ::close(fd);
        fds.clear();
    }
};

// stop: by the last worker to end; from now on nothing more is left.
SpentItems take_spent(bool stop) {
    Spent& s = spent();
    SpentItems items;
    std::lock_guard<SpinLock> guard(s.lock);
    if (stop) s.accepting = false;
    items.listings.swap(s.listings);
    items.tasks.swap(s.tasks);
    items.places.swap(s.places);
    items.fds.swap(s.fds);
    return items;
}

void accept_spent() {
    Spent& s = spent();
    std::lock_guard<SpinLock> guard(s.lock);
    s.accepting = true;
}

// ---- The pool ----------------------------------------------------------------
//
// Every task not yet dropped is in places, by its name in its parent, and
// in one of two sets in the walk's order: pending until a worker takes it,
// then ahead while it is read and once it is done, until the search takes
// its listing or goes past it. Workers build what they add outside the
// lock and splice it in, so the lock is never held across an allocation.

struct Pool {
    SpinLock lock;
    Event work;   // workers wait for tasks and room
    Event ready;  // a search waits for a listing being read
    std::vector<std::thread> threads;
    unsigned live = 0;              // workers running
    bool stopping = false;
    // Bumped whenever the read-ahead starts afresh: a search that reads
    // for itself goes on below where it was foreseen only within one.
    std::uint64_t epoch = 1;
    TaskSet pending;
    TaskSet ahead;
    PlaceMap places;
    std::size_t busy = 0;           // tasks being read
    std::size_t done = 0;           // tasks read, their listings not yet taken
    std::size_t entries = 0;        // described entries those listings hold
    std::size_t freed = 0;          // room made since the workers were last woken
};

Pool& pool() {
    // Never destroyed: workers may still look at it while the process
    // ends; stop_read_ahead, run at exit, ends them first.
    static Pool* p = new Pool;
    return *p;
}

std::atomic<bool> active{false};  // a pool has been started
// Set once the program itself has changed something (or run a child):
// each change drops all that was read ahead, so a walk that changes the
// tree as it goes (a delete, a copy, macros) reads for itself from then on
// rather than start the read-ahead again after every change.
std::atomic<bool> changing{false};

// The number of workers: RAMIX_THREADS when it is a number (0 or 1: none,
// and every search reads for itself); otherwise, unset or "auto", as many
// as the cores the process may use allow: none on one core, two on two,
// one less than the cores above that, at most 16.
unsigned workers_for(unsigned cores) {
    if (cores <= 1) return 0;
    if (cores == 2) return 2;
    return std::min(cores - 1, 16u);
}

unsigned count_workers() {
    const char* env = std::getenv("RAMIX_THREADS");
    if (env == nullptr || env[0] == '\0' || std::string_view(env) == "auto") {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
        return workers_for(static_cast<unsigned>(CPU_COUNT(&set)));
    }
    char* end = nullptr;
    long n = std::strtol(env, &end, 10);
    if (end == env || *end != '\0') return 0;
    return n <= 1 ? 0u : static_cast<unsigned>(std::min(n, 64L));
}

// ---- Reading one directory -------------------------------------------------

constexpr std::size_t kDirBufferSize = 32 * 1024;

// Reads and describes the directory open as fd. False when it can't be
// read whole or is larger than a listing may be.
bool describe(int fd, PreparedListing& out) {
    std::vector<char> buffer(kDirBufferSize);
    struct Raw {
        std::uint32_t offset;
        std::uint16_t length;
        std::uint8_t known;
    };
    std::vector<Raw> raw;
    for (;;) {
        ssize_t n = ::getdents64(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(buffer.data() + at);
            at += e->d_reclen;
            std::string_view name = e->d_name;
            if (name == "." || name == ".." || name.size() > 0xFFFF) continue;
            if (raw.size() >= kListingEntries) return false;
            unsigned known = listing_type_bits(e->d_type);
            if (is_foreign_name(name)) known |= kSystem;
            raw.push_back({static_cast<std::uint32_t>(out.pool.size()), static_cast<std::uint16_t>(name.size()),
                           static_cast<std::uint8_t>(known)});
            out.pool.append(name);
            out.pool += '\0';
        }
    }
    // In the order a search lists them, so that the search need not sort.
    std::sort(raw.begin(), raw.end(), [&out](const Raw& a, const Raw& b) {
        return name_less(std::string_view(out.pool.data() + a.offset, a.length),
                         std::string_view(out.pool.data() + b.offset, b.length));
    });
    for (std::size_t k = 1; k < raw.size(); ++k) {
        if (same_name(std::string_view(out.pool.data() + raw[k - 1].offset, raw[k - 1].length),
                      std::string_view(out.pool.data() + raw[k].offset, raw[k].length))) {
            raw[k - 1].known |= kSystem;
            raw[k].known |= kSystem;
        }
    }
    out.entries.reserve(raw.size());
    for (const Raw& r : raw) {
        DescribedEntry d{r.offset, r.length, r.known, false, 0, {}};
        const char* name = out.pool.data() + r.offset;
        if (stat_entry(fd, name, d.st)) {
            d.present = true;
            d.attributes = entry_attributes(fd, name, std::string_view(name, r.length), d.st);
        }
        out.entries.push_back(d);
    }
    return true;
}

// The subdirectories of a described directory that the program will
// search after it, in the order it will: what the mask admits, without
// names that begin with '.' or that clash in case.
std::vector<std::uint32_t> subdirectories(const PreparedListing& l, unsigned mask, bool reverse) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 0; i < l.entries.size(); ++i) {
        const DescribedEntry& e = l.entries[i];
        if (e.present && (e.attributes & kDirectory) && l.pool[e.offset] != '.' && !(e.known & kSystem) &&
            mask_admits(e.attributes, mask | kDirectory))
            out.push_back(i);
    }
    if (reverse) std::reverse(out.begin(), out.end());
    return out;
}

// What reading one task's directory gave: its listing, and the tasks for
// what lies below it, ready to be spliced into the pool. No listing when
// the directory could not be read whole.
struct TaskResult {
    std::shared_ptr<const PreparedListing> listing;
    TaskSet children;
    PlaceMap places;
};

TaskResult run_task(const Task& task) {
    TaskResult result;
    int fd = ::openat(task.parent_fd, task.place.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return result;
    auto held = std::make_shared<const Descriptor>(fd);
    auto listing = std::make_shared<PreparedListing>();
    if (::fstat(fd, &listing->self) != 0) return result;
    if (!describe(fd, *listing)) return result;
    std::vector<std::uint32_t> below = subdirectories(*listing, task.mask, task.reverse);
    listing->dir = std::make_shared<const OpenDir>(fd, held, listing->self);
    result.places.reserve(below.size());
    for (std::uint32_t k = 0; k < below.size(); ++k) {
        const DescribedEntry& e = listing->entries[below[k]];
        auto child = std::make_shared<Task>();
        child->key = task.key;
        child->key.push_back(k);
        child->place = PlaceId{listing->self.st_dev, listing->self.st_ino,
                               std::string(listing->pool.data() + e.offset, e.length)};
        child->holder = held;
        child->parent_fd = fd;
        child->mask = task.mask;
        child->reverse = task.reverse;
        child->epoch = task.epoch;
        if (result.places.emplace(child->place, child).second) result.children.insert(std::move(child));
    }
    result.listing = std::move(listing);
    return result;
}

bool room(const Pool& p) { return p.done + p.busy < kWindow && p.entries < kWindowEntries; }
bool work_to_take(const Pool& p) { return !p.pending.empty() && room(p); }

// Files what a task gave, under the pool's lock, unless the task was
// dropped meanwhile; what is not spliced in stays in result.
void publish(Pool& p, Task& task, TaskResult& result) {
    --p.busy;
    if (task.dropped) return;
    task.state = Task::State::kDone;
    ++p.done;
    if (!result.listing) return;  // the search will read it for itself, and go on below it
    p.entries += result.listing->entries.size();
    task.listing = std::move(result.listing);
    // A name already known (a directory reached twice) keeps its task.
    p.places.merge(result.places);
    for (auto& [place, child] : result.places) result.children.erase(child);
    p.pending.merge(result.children);
}

void worker() {
    // Every signal goes to the program's own thread: Ctrl-Break is handled
    // there, as without read-ahead.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    Pool& p = pool();
    constexpr auto idle_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(kIdleEnd).count();
    const struct timespec idle{idle_ns / 1000000000, idle_ns % 1000000000};
    std::unique_lock<SpinLock> guard(p.lock);
    bool published = false;  // a listing filed since the lock was last let go
    TaskRef task;            // the last one read, let go with the lock
    TaskResult rest;         // what of it was not filed, freed likewise
    auto after_unlock = [&]() {
        if (published) p.ready.notify(INT_MAX);
        published = false;
        task.reset();
        rest = TaskResult{};
    };
    while (!p.stopping) {
        if (work_to_take(p)) {
            auto node = p.pending.extract(p.pending.begin());
            TaskRef reading = node.value();
            reading->state = Task::State::kReading;
            p.ahead.insert(std::move(node));
            ++p.busy;
            bool more = work_to_take(p);
            guard.unlock();
            after_unlock();
            // A worker woken wakes the next while there is more to do: the
            // search itself wakes only one.
            if (more) p.work.notify(1);
            take_spent(false).release();
            rest = run_task(*reading);
            guard.lock();
            publish(p, *reading, rest);
            task = std::move(reading);
            published = true;
            continue;
        }
        // Nothing to do: sleep until there is, or end after a while idle.
        // Prepared under the lock, so a change made after it wakes.
        std::uint32_t seen = p.work.prepare();
        guard.unlock();
        after_unlock();
        bool woken = p.work.wait(seen, &idle);
        guard.lock();
        if (!woken && p.pending.empty()) break;
    }
    SpentItems left;
    if (--p.live == 0) left = take_spent(true);
    guard.unlock();
    after_unlock();
    left.release();
}

void start_workers(Pool& p) {
    static const unsigned wanted = count_workers();
    if (p.live != 0 || wanted == 0) return;
    // Workers that ended when idle have returned; only their threads are left.
    for (std::thread& t : p.threads) t.join();
    p.threads.clear();
    p.stopping = false;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);  // so that no signal reaches a new thread before it blocks them
    for (unsigned i = 0; i < wanted; ++i) {
        try {
            p.threads.emplace_back(worker);
            ++p.live;
        } catch (const std::system_error&) {
            break;  // fewer workers, or none: searches read for themselves
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (p.live != 0) accept_spent();
    if (!active.exchange(true)) std::atexit(stop_read_ahead);
}

// Drops one task, taken out of the set it was in, with its name.
void drop(Pool& p, TaskSet::node_type node) {
    Task& t = *node.value();
    if (t.state == Task::State::kDone) {
        --p.done;
        ++p.freed;
        if (t.listing) {
            p.entries -= t.listing->entries.size();
            free_later(std::move(t.listing));
        }
    }
    t.dropped = true;
    auto it = p.places.find(t.place);
    if (it != p.places.end() && it->second == node.value()) free_later(p.places.extract(it));
    free_later(std::move(node));
}

// Drops what the walk has gone past: everything that comes before key.
void drop_passed(Pool& p, const Key& key) {
    for (TaskSet* set : {&p.ahead, &p.pending})
        while (!set->empty() && (*set->begin())->key < key) drop(p, set->extract(set->begin()));
}

void drop_all(Pool& p) {
    ++p.epoch;
    for (TaskSet* set : {&p.ahead, &p.pending})
        while (!set->empty()) drop(p, set->extract(set->begin()));
}

}  // namespace

unsigned read_ahead_workers() {
    static const unsigned n = count_workers();
    return n;
}

std::shared_ptr<const PreparedListing> take_prepared(const OpenDir& parent, std::string_view name, WalkPlace& place) {
    place = WalkPlace{};
    if (!active.load(std::memory_order_acquire)) return nullptr;
    PlaceId id{parent.dev(), parent.ino(), std::string(name)};
    Pool& p = pool();
    std::unique_lock<SpinLock> guard(p.lock);
    auto it = p.places.find(id);
    if (it == p.places.end()) return nullptr;
    TaskRef task = it->second;
    // A worker may be reading it just now: it is soon done, so look again
    // a few times before sleeping until it is.
    for (int tries = 0; task->state == Task::State::kReading; ++tries) {
        if (tries < 32) {
            guard.unlock();
            for (int i = 0; i < 64; ++i) cpu_relax();
            guard.lock();
            continue;
        }
        std::uint32_t seen = p.ready.prepare();
        guard.unlock();
        p.ready.wait(seen, nullptr);
        guard.lock();
    }
    // Only the search drops tasks: this one is still there.
    place.foreseen = true;
    place.epoch = task->epoch;
    place.key = task->key;
    std::shared_ptr<const PreparedListing> listing = task->listing;
    TaskSet& set = task->state == Task::State::kDone ? p.ahead : p.pending;
    drop(p, set.extract(task));
    drop_passed(p, place.key);
    // Wake the workers in batches, not for every directory taken; the one
    // woken wakes the others.
    bool wake = p.freed >= kWindow / 4;
    if (wake) p.freed = 0;
    guard.unlock();
    task.reset();
    if (wake) p.work.notify(1);
    // Not read yet (or not readable whole): the search reads it itself,
    // and the read-ahead goes on below it.
    return listing;
}

void done_with(std::shared_ptr<const PreparedListing> listing) { free_later(std::move(listing)); }

void read_ahead_from(const DirRef& dir, const std::vector<std::string>& subdirs, unsigned mask,
                     const WalkPlace& place) {
    if (read_ahead_workers() == 0 || changing.load(std::memory_order_relaxed)) return;
    bool reverse = (mask & kDirectory) == 0;
    TaskSet tasks;
    PlaceMap places;
    places.reserve(subdirs.size());
    for (std::uint32_t k = 0; k < subdirs.size(); ++k) {
        auto task = std::make_shared<Task>();
        task->key = place.foreseen ? place.key : Key{};
        task->key.push_back(k);
        task->place = PlaceId{dir->dev(), dir->ino(), reverse ? subdirs[subdirs.size() - 1 - k] : subdirs[k]};
        task->holder = dir;
        task->parent_fd = dir->fd();
        task->mask = mask;
        task->reverse = reverse;
        if (places.emplace(task->place, task).second) tasks.insert(std::move(task));
    }
    Pool& p = pool();
    std::unique_lock<SpinLock> guard(p.lock);
    bool below = place.foreseen && place.epoch == p.epoch;
    if (!below) {
        // The walk is somewhere the read-ahead didn't foresee: what it
        // read for elsewhere won't be wanted.
        drop_all(p);
        if (place.foreseen) {
            // Keys below a place of an older start would mix with the new.
            for (const TaskRef& t : tasks) t->key.erase(t->key.begin(), t->key.end() - 1);
        }
    }
    if (tasks.empty()) return;
    start_workers(p);
    for (const TaskRef& t : tasks) t->epoch = p.epoch;
    p.places.merge(places);
    for (auto& [id, task] : places) tasks.erase(task);
    p.pending.merge(tasks);
    p.freed = 0;
    guard.unlock();
    p.work.notify(1);
}

void invalidate_read_ahead() {
    changing.store(true, std::memory_order_relaxed);
    if (!active.load(std::memory_order_acquire)) return;
    Pool& p = pool();
    std::lock_guard<SpinLock> guard(p.lock);
    drop_all(p);
}

void allow_read_ahead_again() { changing.store(false, std::memory_order_relaxed); }

void stop_read_ahead() {
    if (!active.load(std::memory_order_acquire)) return;
    Pool& p = pool();
    std::vector<std::thread> threads;
    {
        std::lock_guard<SpinLock> guard(p.lock);
        p.stopping = true;
        drop_all(p);
        threads.swap(p.threads);
    }
    p.work.notify(INT_MAX);
    for (std::thread& t : threads) t.join();
    std::lock_guard<SpinLock> guard(p.lock);
    p.stopping = false;
}

}  // namespace host
