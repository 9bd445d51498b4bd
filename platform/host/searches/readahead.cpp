#include "platform/host/searches/readahead.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/host/core/changes.h"
#include "platform/host/core/descriptors.h"
#include "platform/host/process/system.h"
#include "platform/host/process/threads.h"

namespace host {

namespace {

// Directories read ahead and not yet searched, at most (each holds a
// descriptor: the window is the limit's share, read_ahead_window); and the
// entries they may hold together. A directory larger than a listing's
// share is left to its search.
constexpr std::size_t kWindowEntries = 16384;
constexpr std::size_t kListingEntries = 8192;
// Tasks of room in the window for each worker awake, beyond which a
// worker woken wakes another: a worker takes several tasks a waking, and
// the workers that wake are only as many as the room needs.
constexpr std::size_t kTasksPerWaking = 16;
// Windows' lengths of items the search leaves, at which it wakes a worker
// to free them where all wait (those that may hold descriptors wait only
// up to one window; the search frees those beyond it itself).
constexpr std::size_t kSweepWindows = 4;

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
};

// The same as the bookkeeping looks it up: the name is the task's own
// (which the task outlives the entry of), or the caller's for a lookup, so
// that neither copies it.
struct PlaceKey {
    dev_t dev;
    ino_t ino;
    std::string_view name;
    bool operator==(const PlaceKey&) const = default;
};
struct PlaceKeyHash {
    std::size_t operator()(const PlaceKey& d) const {
        return std::hash<std::string_view>()(d.name) ^ (static_cast<std::size_t>(d.ino) * 1000003u) ^ d.dev;
    }
};
PlaceKey key_of(const PlaceId& place) { return PlaceKey{place.dev, place.ino, place.name}; }

// A directory to read: a name in a directory held open.
struct Task {
    Key key;
    PlaceId place;
    std::shared_ptr<const void> holder;  // keeps parent_fd open
    int parent_fd;
    unsigned mask;
    bool reverse;  // its subdirectories are searched in reverse name order
    std::uint64_t epoch;
    // Who has it: waiting to be read, taken by a worker, or taken by the
    // search (to read for itself) or dropped before any worker took it.
    enum : int { kPending, kReading, kClaimed };
    std::atomic<int> state{kPending};
    // Set by the worker that read it, before it hands the task back: what
    // it read, and the tasks for what lies below, which it queued.
    std::shared_ptr<const PreparedListing> read;
    DirRef opened;                      // the directory read, open
    std::vector<std::uint32_t> below;   // its subdirectories to read next, in the walk's order
    std::vector<std::shared_ptr<Task>> children;
    // The search's own, from here on.
    bool known = false;     // in order and places, or dropped
    bool finished = false;  // handed back
    bool dropped = false;   // no longer wanted: what it read is let go when handed back
    std::shared_ptr<const PreparedListing> listing;  // what it read, while held in the window
};
using TaskRef = std::shared_ptr<Task>;

struct TaskOrder {
    // Keys start afresh with each epoch: a task of an older one that no
    // worker has taken yet may still be queued under the key of a new one.
    bool operator()(const TaskRef& a, const TaskRef& b) const {
        return a->key < b->key || (a->key == b->key && a->epoch < b->epoch);
    }
};
using TaskSet = std::set<TaskRef, TaskOrder>;
using PlaceMap = std::unordered_map<PlaceKey, TaskRef, PlaceKeyHash>;

// ---- The pool ----------------------------------------------------------------
//
// The search (the program's own thread, the only one that calls in here)
// owns the bookkeeping: every task it knows of, by name and in the walk's
// order, and what the window holds. The workers see only the queue of
// tasks to read, in the walk's order, and hand back what they read through
// a second queue, which the search takes in whenever it looks for a
// listing. A task is taken either by a worker or by the search, never by
// both (its state decides). So the search rarely waits for a lock, and
// never for one a worker holds for long. Nothing spins: a thread that
// waits sleeps on a condition variable, and is woken only where it is
// known to wait, in batches (a worker woken wakes the next).

struct Pool {
    // Shared with the workers.
    std::mutex queue_lock;
    TaskSet queue;                   // queue_lock: tasks to read
    bool stopping = false;           // queue_lock
    unsigned live = 0;               // queue_lock: workers running
    unsigned idle = 0;               // queue_lock: workers waiting on work
    std::condition_variable work;    // with queue_lock: workers wait for tasks and room
    std::deque<LookBatch> looks;     // queue_lock: looks to make, before any task, first handed first
    bool sweep = false;              // queue_lock: what the search left waits for a worker to free it
    unsigned looking = 0;            // queue_lock: workers making looks
    std::vector<std::thread> threads;  // the search's: started and joined holding no lock
    std::mutex back_lock;
    // back_lock: tasks read, handed back. It and taken, its twice, hold
    // room for a window's tasks from the start, so that handing back never
    // needs memory.
    std::vector<TaskRef> back;
    // back_lock: the search waits on ready, to be woken once batch tasks
    // are handed back, or none is being read any more.
    bool awaited = false;
    std::size_t batch = 1;
    std::condition_variable ready;   // with back_lock: the search waits for a task being read
    // Tasks taken by workers and not yet let go by the search, and the
    // entries their listings hold: the window.
    std::atomic<std::size_t> in_window{0};
    std::atomic<unsigned> reading{0};  // tasks taken by workers and not yet handed back
    std::atomic<std::size_t> entries{0};
    // The epoch, for the workers: what they read for an older one has no
    // tasks below it.
    std::atomic<std::uint64_t> current{1};

    // The search's own.
    // Bumped whenever the read-ahead starts afresh: a search that reads
    // for itself goes on below where it was foreseen only within one.
    std::uint64_t epoch = 1;
    std::vector<TaskRef> taken;      // what was handed back, being taken in
    Key position;                    // of the last search served: what comes before is passed
    TaskSet order;                   // every task not yet let go
    PlaceMap places;                 // the same, by name in the parent
    std::size_t freed = 0;           // room made since the workers were last woken
};

// ---- What the search is done with ---------------------------------------------
//
// Memory is dearest to free for a thread other than the one that took it,
// and closing a descriptor is a system call: both would cost the search
// more than taking a listing does. While workers run, the search leaves
// what it is done with (listings, tasks, the descriptors of directories
// read ahead) to them: they free it whenever they take a task; where all
// of them wait for work, each kSweepWindows windows' items wake one to free
// them (a walk served from kept listings may give the workers no task for
// a long while); the last one to end, at the pool's stop, frees the rest.
// What may hold a descriptor (a task, a directory, a descriptor) waits
// for them only up to the window's length of such items: workers that are
// idle, or get no core, take nothing, and what holds descriptors must not
// pile up meanwhile. Beyond that the
// search frees it itself.
//
// What was left waits in Spent, under its lock; a worker swaps it out
// whole, to free and close it holding no lock.
struct SpentItems {
    std::vector<std::shared_ptr<const PreparedListing>> listings;
    std::vector<TaskRef> tasks;
    std::vector<DirRef> dirs;
    std::vector<int> fds;
    // Whether n more items that may hold descriptors may wait.
    bool room_for(std::size_t n) const {
        return tasks.size() + dirs.size() + fds.size() + n <= read_ahead_window();
    }
    std::size_t count() const { return listings.size() + tasks.size() + dirs.size() + fds.size(); }
    // Frees and closes them all, holding no lock.
    void release();
};

struct Spent {
    std::mutex lock;  // taken last: never another lock while holding this
    bool accepting = false;  // workers run, and one will come by
    SpentItems items;
};

// ---- What the read-ahead keeps ------------------------------------------------

// Everything the read-ahead keeps for the process, made at its first use
// and never destroyed: workers may still look at it while the process
// ends; stop_read_ahead, run at exit, ends them first.
// - pool: the tasks and the workers, each member under the lock it names,
//   or the search's own;
// - spent: what the search left for the workers to free, under its lock;
// - active: set when the pool is first started, and stop_read_ahead
//   registered to run at exit; never cleared;
// - served: the searches served from a listing read ahead, the search's own.
struct ReadAhead {
    Pool pool;
    Spent spent;
    std::atomic<bool> active{false};
    std::uint64_t served = 0;
};

ReadAhead& read_ahead() {
    static auto* r = new ReadAhead;
    return *r;
}

// The read-ahead once a walk has started it (where no worker may run, it
// never starts, and nothing is made for it); else nullptr.
ReadAhead* started() {
    if (worker_threads() == 0) return nullptr;
    ReadAhead& r = read_ahead();
    return r.active.load(std::memory_order_acquire) ? &r : nullptr;
}

// What a thread keeps for itself, one owner per thread: freeing_spent is
// set while it frees what was left (SpentItems::release), so that the
// descriptors it meets are closed at once rather than left again.
struct ThreadState {
    bool freeing_spent = false;
};

ThreadState& thread_state() {
    thread_local ThreadState t;
    return t;
}

// Asks a worker to free what the search left, where every worker waits
// for work: one that works frees it when it next takes a task. Nothing
// that may hold a descriptor is let go under queue_lock, so that this
// never runs with it held.
void ask_for_sweep() {
    Pool& p = read_ahead().pool;
    bool idle = false;
    {
        std::lock_guard<std::mutex> guard(p.queue_lock);
        idle = p.idle != 0 && p.idle == p.live;
        if (idle) p.sweep = true;
    }
    if (idle) p.work.notify_one();
}

// Leaves the n items at items to the workers, with one taking of the
// lock; false (items untouched, for their owner to free) when none will
// come by, or when they may hold descriptors and too many that may wait
// already do. Each kSweepWindows windows' items ask for a sweep.
template <typename Item>
bool leave(std::vector<Item> SpentItems::*list, Item* items, std::size_t n, bool may_hold_descriptors) {
    Spent& s = read_ahead().spent;
    const std::size_t sweep_at = std::max<std::size_t>(1, kSweepWindows * read_ahead_window());
    bool sweep = false;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (!s.accepting || (may_hold_descriptors && !s.items.room_for(n))) return false;
        const std::size_t before = s.items.count();
        try {
            std::vector<Item>& to = s.items.*list;
            to.insert(to.end(), std::make_move_iterator(items), std::make_move_iterator(items + n));
        } catch (const std::bad_alloc&) {
            return false;
        }
        sweep = before / sweep_at != (before + n) / sweep_at;
    }
    if (sweep) ask_for_sweep();
    return true;
}

void close_later(int fd) {
    if (thread_state().freeing_spent || !leave(&SpentItems::fds, &fd, 1, true)) ::close(fd);
}

void free_later(std::shared_ptr<const PreparedListing> listing) { leave(&SpentItems::listings, &listing, 1, false); }
void free_later(TaskRef task) { leave(&SpentItems::tasks, &task, 1, true); }

// The same for many tasks at once; tasks is left empty, what wasn't left
// freed here, outside the lock.
void free_later(std::vector<TaskRef>& tasks) {
    leave(&SpentItems::tasks, tasks.data(), tasks.size(), true);
    tasks.clear();
}

void SpentItems::release() {
    thread_state().freeing_spent = true;
    tasks.clear();
    listings.clear();
    dirs.clear();
    thread_state().freeing_spent = false;
    for (int fd : fds) ::close(fd);
    fds.clear();
}

// Swaps what was left into items (freed, its room kept: the search fills
// that room next, so that leaving things costs it no new memory). stop:
// by the last worker to end; from now on nothing more is left.
void take_spent(SpentItems& items, bool stop) {
    Spent& s = read_ahead().spent;
    std::lock_guard<std::mutex> guard(s.lock);
    if (stop) s.accepting = false;
    std::swap(items, s.items);
}

void accept_spent() {
    Spent& s = read_ahead().spent;
    std::lock_guard<std::mutex> guard(s.lock);
    s.accepting = true;
}

// ---- Reading one directory -------------------------------------------------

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

// Reads a task's directory: its listing, or nullptr when it could not be
// read whole (the search then reads it for itself).
std::shared_ptr<const PreparedListing> run_task(Task& task) {
    std::uint64_t begun = changes_made();
    UniqueFd opened(::openat(task.parent_fd, task.place.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened) return nullptr;
    int fd = opened.get();
    auto held = std::make_shared<const Descriptor>(fd);
    opened.release();  // held's now, closed once nothing uses it
    auto listing = std::make_shared<PreparedListing>();
    listing->begun = begun;
    if (::fstat(fd, &listing->self) != 0) return nullptr;
    if (!describe_listing(fd, kListingEntries, *listing)) return nullptr;
    task.below = subdirectories(*listing, task.mask, task.reverse);
    task.opened = std::make_shared<const OpenDir>(fd, held, listing->self);
    return listing;
}

// The task to read the directory place names in parent, the k-th to read
// below the task whose key is above.
TaskRef new_task(Key above, std::uint32_t k, PlaceId place, const DirRef& parent, unsigned mask, bool reverse,
                 std::uint64_t epoch) {
    auto task = std::make_shared<Task>();
    task->key = std::move(above);
    task->key.push_back(k);
    task->place = std::move(place);
    task->holder = parent;
    task->parent_fd = parent->fd();
    task->mask = mask;
    task->reverse = reverse;
    task->epoch = epoch;
    return task;
}

// The tasks for what lies below a task just read, queued at once (the
// walk reaches them before the task's later siblings) and kept in the task
// for the search to learn of. None for a task of an older epoch.
void queue_children(Pool& p, Task& task) {
    if (!task.read || task.epoch != p.current.load(std::memory_order_relaxed)) return;
    const PreparedListing& l = *task.read;
    TaskSet children;
    task.children.reserve(task.below.size());
    for (std::uint32_t k = 0; k < task.below.size(); ++k) {
        const DescribedEntry& e = l.entries[task.below[k]];
        PlaceId place{l.self.st_dev, l.self.st_ino, std::string(l.pool.data() + e.offset, e.length)};
        TaskRef child = new_task(task.key, k, std::move(place), task.opened, task.mask, task.reverse, task.epoch);
        task.children.push_back(child);
        children.insert(std::move(child));
    }
    std::lock_guard<std::mutex> guard(p.queue_lock);
    p.queue.merge(children);
}

bool room(const Pool& p) {
    return p.in_window.load(std::memory_order_relaxed) < read_ahead_window() &&
           p.entries.load(std::memory_order_relaxed) < kWindowEntries;
}

// Whether the tasks queued, as far as the window has room for them, are
// more than the workers awake take kTasksPerWaking each; under queue_lock.
bool more_room_than_awake(const Pool& p) {
    if (!room(p)) return false;
    const std::size_t free = read_ahead_window() - p.in_window.load(std::memory_order_relaxed);
    const std::size_t awake = p.live - p.idle;
    return std::min(free, p.queue.size()) > awake * kTasksPerWaking;
}

// The first task of the queue that nobody has taken, if there is room for
// it; under queue_lock. Tasks the search took or dropped are passed over.
TaskRef take_task(Pool& p, std::vector<TaskRef>& passed) {
    while (!p.queue.empty() && room(p)) {
        auto node = p.queue.extract(p.queue.begin());
        int expected = Task::kPending;
        if (node.value()->state.compare_exchange_strong(expected, Task::kReading)) {
            p.in_window.fetch_add(1, std::memory_order_relaxed);
            p.reading.fetch_add(1, std::memory_order_relaxed);
            return std::move(node.value());
        }
        passed.push_back(std::move(node.value()));
    }
    return nullptr;
}

// The first batch of looks to make, if any, swapped into batch (empty);
// under queue_lock.
bool take_looks(Pool& p, LookBatch& batch) {
    if (p.looks.empty()) return false;
    batch.swap(p.looks.front());
    p.looks.pop_front();
    ++p.looking;
    return true;
}

// Started with every signal blocked (start_threads): Ctrl-Break is
// handled on the program's own thread, as without read-ahead.
void worker() {
    Pool& p = read_ahead().pool;
    std::vector<TaskRef> passed;  // freed outside the lock
    SpentItems spent_items;
    LookBatch looks;
    for (;;) {
        // What the search left is freed before a task is taken, never
        // between taking one and reading it: the search may be waiting.
        take_spent(spent_items, false);
        spent_items.release();
        TaskRef task;
        bool end = false;
        bool sweep = false;
        bool wake_next = false;
        {
            // Waits, with no end but the pool's stop, until there is work:
            // the workers live from the first walk to the end of the run.
            std::unique_lock<std::mutex> lock(p.queue_lock);
            while (!p.stopping && !take_looks(p, looks) && !(task = take_task(p, passed))) {
                if (p.sweep) {
                    p.sweep = false;
                    sweep = true;
                    break;
                }
                ++p.idle;
                p.work.wait(lock);
                --p.idle;
            }
            end = !sweep && !task && looks.empty();
            // A worker woken wakes the next while there is more to do than
            // those awake take kTasksPerWaking each: the search itself
            // wakes only one.
            wake_next = !end && !sweep && p.idle > 0 && (!p.looks.empty() || more_room_than_awake(p));
        }
        passed.clear();
        if (end) break;
        if (sweep) continue;  // freed at the top
        if (wake_next) p.work.notify_one();
        if (!looks.empty()) {
            make_looks(looks);
            looks.clear();  // its room kept for the next
            std::lock_guard<std::mutex> guard(p.queue_lock);
            --p.looking;
            continue;
        }
        task->read = run_task(*task);
        queue_children(p, *task);
        bool wake = false;
        {
            // Never more than the window's tasks are out: back has room.
            std::lock_guard<std::mutex> guard(p.back_lock);
            p.back.push_back(std::move(task));
            unsigned still = p.reading.fetch_sub(1, std::memory_order_acq_rel) - 1;
            wake = p.awaited && (p.back.size() >= p.batch || still == 0);
        }
        if (wake) p.ready.notify_one();
    }
    {
        std::lock_guard<std::mutex> guard(p.queue_lock);
        if (--p.live == 0) take_spent(spent_items, true);
    }
    passed.clear();
    spent_items.release();
}

// Wakes a worker that waits for work or room, if one does.
void wake_a_worker(Pool& p) {
    {
        // Taken so that a worker between its look for work and its wait
        // sees what changed before it, or is waiting by now.
        std::lock_guard<std::mutex> guard(p.queue_lock);
        if (p.idle == 0) return;
    }
    p.work.notify_one();
}

// Wakes a worker that waits, where there are tasks it may take.
void wake_one_more(Pool& p) {
    {
        std::lock_guard<std::mutex> guard(p.queue_lock);
        if (p.idle == 0 || p.queue.empty() || !room(p)) return;
    }
    p.work.notify_one();
}

void drop_read_ahead();

void start_workers(Pool& p) {
    const unsigned wanted = worker_threads();
    if (wanted == 0) return;
    {
        std::lock_guard<std::mutex> guard(p.queue_lock);
        if (p.live != 0) return;
        p.stopping = false;
        p.live = wanted;  // none ends before all have started
    }
    // Started holding no lock; stop_read_ahead has joined any before.
    if (p.back.capacity() < read_ahead_window()) {
        p.back.reserve(read_ahead_window());
        p.taken.reserve(read_ahead_window());
    }
    accept_spent();
    // Fewer workers, or none, where the system refuses them: searches then
    // read for themselves.
    unsigned started = start_threads(p.threads, wanted, worker);
    {
        std::lock_guard<std::mutex> guard(p.back_lock);
        p.batch = std::max(1u, started / 2);
    }
    if (started < wanted) {
        SpentItems none;
        std::lock_guard<std::mutex> guard(p.queue_lock);
        p.live -= wanted - started;
        if (p.live == 0) take_spent(none, true);
    }
    if (!read_ahead().active.exchange(true)) {
        // Joined however the run ends, in order or abruptly.
        std::atexit(stop_read_ahead);
        on_abrupt_end(stop_read_ahead);
        keep_listings_with(ListingKeeper{drop_read_ahead, stop_read_ahead});
    }
}

// Lets a task dropped go from the window, once handed back: the room it
// took is free again.
void let_go(Pool& p, Task& t) {
    t.opened.reset();
    if (t.listing) {
        p.entries.fetch_sub(t.listing->entries.size(), std::memory_order_relaxed);
        free_later(std::move(t.listing));
    }
    p.in_window.fetch_sub(1, std::memory_order_relaxed);
    ++p.freed;
}

// Drops a task: nobody takes it if nobody has, and what a worker reads of
// it is let go as soon as it is handed back. It stays in order and places
// for the caller to erase.
void drop(Pool& p, Task& t) {
    t.dropped = true;
    int expected = Task::kPending;
    if (t.state.compare_exchange_strong(expected, Task::kClaimed)) return;  // no worker took it
    if (!t.finished) return;  // being read: let go when handed back
    let_go(p, t);
}

// Makes a task known to the search: in order and places, unless it is of
// an older epoch, the walk has passed it, or its directory is known by
// another task already; then it is dropped.
// hint: where in order it goes, or near; moved past it when it goes there.
void learn(Pool& p, const TaskRef& task, TaskSet::iterator& hint) {
    Task& t = *task;
    if (t.known) return;
    t.known = true;
    if (t.epoch == p.epoch && !(t.key < p.position) && p.places.emplace(key_of(t.place), task).second) {
        hint = std::next(p.order.insert(hint, task));
        return;
    }
    drop(p, t);
}

// Takes in what the workers handed back: each listing joins the window,
// and the tasks below it become known.
void take_back(Pool& p) {
    std::vector<TaskRef>& back = p.taken;
    {
        std::lock_guard<std::mutex> guard(p.back_lock);
        if (p.back.empty()) return;
        back.swap(p.back);
    }
    for (TaskRef& task : back) {
        Task& t = *task;
        TaskSet::iterator hint = p.order.end();
        learn(p, task, hint);  // handed back before the task above it was
        t.finished = true;
        t.listing = std::move(t.read);
        // Counted in the window as it joins, so that letting it go, now or
        // later, takes out what it put in.
        if (t.listing) p.entries.fetch_add(t.listing->entries.size(), std::memory_order_relaxed);
        if (t.dropped) {
            let_go(p, t);
            // What its worker queued below it is not wanted either: none
            // takes it, so no subtree is read for a directory dropped.
            for (const TaskRef& child : t.children) {
                if (child->known) continue;
                child->known = true;
                drop(p, *child);
            }
            continue;
        }
        // The tasks below it come right after it, in the walk's order.
        if (!t.children.empty()) hint = p.order.lower_bound(t.children.front());
        for (const TaskRef& child : t.children) learn(p, child, hint);
    }
    free_later(back);
}

// Drops what the walk has gone past: everything that comes before key.
void drop_passed(Pool& p, const Key& key) {
    while (!p.order.empty() && (*p.order.begin())->key < key) {
        TaskRef t = *p.order.begin();
        drop(p, *t);
        p.order.erase(p.order.begin());
        if (auto it = p.places.find(key_of(t->place)); it != p.places.end() && it->second == t) p.places.erase(it);
        free_later(std::move(t));
    }
}

void drop_all(Pool& p) {
    ++p.epoch;
    p.current.store(p.epoch, std::memory_order_relaxed);
    p.position.clear();
    for (const TaskRef& t : p.order) drop(p, *t);
    std::vector<TaskRef> all(p.order.begin(), p.order.end());
    p.order.clear();
    p.places.clear();
    {
        // What no worker has taken is of no use now: none will take it.
        std::lock_guard<std::mutex> guard(p.queue_lock);
        for (const TaskRef& t : p.queue) {
            int expected = Task::kPending;
            t->state.compare_exchange_strong(expected, Task::kClaimed);
            all.push_back(t);
        }
        p.queue.clear();
    }
    free_later(all);
}

// Whether a listing read ahead of the directory name in parent may serve
// its search: the program changed nothing in it since, and the name still
// stands for it (the program may have removed or renamed it, and made
// another of that name).
bool still_stands(const PreparedListing& l, const OpenDir& parent, std::string_view name) {
    if (!listing_current(l, false)) return false;
    if (!changed_since(parent.dev(), parent.ino(), l.begun, true)) return true;
    struct stat st {};
    return ::fstatat(parent.fd(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
           st.st_dev == l.self.st_dev && st.st_ino == l.self.st_ino;
}

// Told by the changes: everything read ahead is let go.
void drop_read_ahead() {
    Pool& p = read_ahead().pool;
    take_back(p);
    drop_all(p);
}

}  // namespace

std::shared_ptr<const PreparedListing> take_prepared(const OpenDir& parent, std::string_view name, WalkPlace& place,
                                                     DirRef& dir) {
    place = WalkPlace{};
    ReadAhead* r = started();
    if (r == nullptr) return nullptr;
    Pool& p = r->pool;
    take_back(p);
    // The walk mostly wants the next directory the read-ahead foresaw:
    // the first in order, the directory it takes being the one the search
    // of its parent was served with. Any other is looked up by name.
    TaskRef task;
    if (!p.order.empty()) {
        const TaskRef& next = *p.order.begin();
        if (next->holder.get() == static_cast<const void*>(&parent) && next->place.name == name) task = next;
    }
    if (!task) {
        auto it = p.places.find(PlaceKey{parent.dev(), parent.ino(), name});
        if (it == p.places.end()) return nullptr;
        task = it->second;
    }
    int expected = Task::kPending;
    if (!task->state.compare_exchange_strong(expected, Task::kClaimed)) {
        // A worker is reading it, or has: sleep until it hands it back. The
        // walk has caught up with the workers awake: one more wakes, where
        // one waits, to read on beside them.
        if (!task->finished) wake_one_more(p);
        while (!task->finished) {
            {
                std::unique_lock<std::mutex> lock(p.back_lock);
                // The workers read more slowly than the walk takes what
                // they read: it sleeps until a batch is there, not for
                // each directory, and they read on meanwhile.
                p.awaited = true;
                p.ready.wait(lock, [&p] {
                    return p.back.size() >= p.batch || (!p.back.empty() && p.reading.load(std::memory_order_acquire) == 0);
                });
                p.awaited = false;
            }
            take_back(p);
        }
    }
    // Not read yet (or not whole): the search reads it for itself, and the
    // read-ahead goes on below it.
    place.foreseen = true;
    place.epoch = task->epoch;
    place.key = task->key;
    std::shared_ptr<const PreparedListing> listing;
    if (task->finished && task->listing && still_stands(*task->listing, parent, name)) {
        listing = task->listing;  // let go below; the search keeps it
        dir = task->opened;
        ++r->served;
    }
    drop(p, *task);
    // Mostly the first in order: erased without a search for it.
    if (!p.order.empty() && *p.order.begin() == task)
        p.order.erase(p.order.begin());
    else
        p.order.erase(task);
    p.places.erase(key_of(task->place));
    p.position = place.key;
    drop_passed(p, place.key);
    free_later(std::move(task));
    // Wake the workers in batches, once half the window is free, not for
    // every directory taken; the one woken wakes as many others as that
    // room needs (kTasksPerWaking).
    if (p.freed >= read_ahead_window() / 2) {
        p.freed = 0;
        wake_a_worker(p);
    }
    return listing;
}

std::uint64_t read_ahead_served() { return read_ahead().served; }

bool read_ahead_idle() {
    ReadAhead* r = started();
    if (r == nullptr) return true;
    Pool& p = r->pool;
    std::lock_guard<std::mutex> guard(p.queue_lock);
    if (p.reading.load(std::memory_order_acquire) != 0 || !p.looks.empty() || p.looking != 0) return false;
    return std::none_of(p.queue.begin(), p.queue.end(),
                        [](const TaskRef& t) { return t->state.load(std::memory_order_relaxed) == Task::kPending; });
}

void done_with(std::shared_ptr<const PreparedListing> listing, DirRef dir) {
    // What isn't left to the workers is freed here, as the arguments go.
    if (listing) free_later(std::move(listing));
    if (dir) leave(&SpentItems::dirs, &dir, 1, true);
}

void read_ahead_from(const DirRef& dir, const std::vector<std::string>& subdirs, unsigned mask,
                     const WalkPlace& place) {
    if (worker_threads() == 0 || read_ahead_window() == 0 || untold_change_made()) return;
    Pool& p = read_ahead().pool;
    take_back(p);
    bool below = place.foreseen && place.epoch == p.epoch;
    if (!below) {
        // The walk is somewhere the read-ahead didn't foresee: what it
        // read for elsewhere won't be wanted.
        drop_all(p);
    }
    if (subdirs.empty()) return;
    bool reverse = (mask & kDirectory) == 0;
    TaskSet tasks;
    for (std::uint32_t k = 0; k < subdirs.size(); ++k) {
        TaskRef task = new_task(below ? place.key : Key{}, k,
                                PlaceId{dir->dev(), dir->ino(), reverse ? subdirs[subdirs.size() - 1 - k] : subdirs[k]},
                                dir, mask, reverse, p.epoch);
        task->known = true;
        if (!p.places.emplace(key_of(task->place), task).second) continue;
        p.order.insert(task);
        tasks.insert(std::move(task));
    }
    start_workers(p);
    bool idle = false;
    {
        std::lock_guard<std::mutex> guard(p.queue_lock);
        p.queue.merge(tasks);
        idle = p.idle != 0;
    }
    p.freed = 0;
    if (idle) p.work.notify_one();
}

bool look_ahead(LookBatch& batch) {
    if (batch.empty() || worker_threads() == 0 || read_ahead_window() == 0) return false;
    Pool& p = read_ahead().pool;
    start_workers(p);
    bool idle = false;
    {
        std::lock_guard<std::mutex> guard(p.queue_lock);
        if (p.live == 0 || p.stopping) return false;
        try {
            p.looks.push_back(std::move(batch));
        } catch (const std::bad_alloc&) {
            return false;
        }
        idle = p.idle != 0;
    }
    batch.clear();
    if (idle) p.work.notify_one();
    return true;
}

void stop_read_ahead() {
    ReadAhead* r = started();
    if (r == nullptr) return;
    Pool& p = r->pool;
    drop_all(p);
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(p.queue_lock);
        p.stopping = true;
        threads.swap(p.threads);
    }
    p.work.notify_all();
    for (std::thread& t : threads) t.join();
    // What was read meanwhile: let go, as dropped.
    take_back(p);
    std::lock_guard<std::mutex> guard(p.queue_lock);
    p.queue.clear();
    p.looks.clear();  // never made: the walk looks for itself
    p.stopping = false;
}

}  // namespace host
