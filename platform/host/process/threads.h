// How many threads the host layer may start beside the program's own:
// RAMIX_THREADS, read once. The read-ahead's workers (searches/readahead.h)
// and the threads that free removed files (entries/freeing.h) both go by it.
#pragma once

#include <cstdint>
#include <thread>
#include <vector>

namespace host {

// What is wrong with RAMIX_THREADS, or nullptr: it is unset, "auto" or a
// number from 0 to 256. A setting that is wrong starts no thread.
const char* thread_setting_error();

// The number of threads beside the program's own: RAMIX_THREADS when it
// is a number (0 or 1: none, the program's thread does all; at most 64);
// unset or "auto", as many as the cores the process may use allow: none
// on one core, two on two, one less than the cores above that, at most
// 16 (up to that many, measured, still shorten a walk). 0 when the
// setting isn't valid: the programs refuse it before they walk, and the
// interpreter, which runs for them, works alone.
unsigned worker_threads();

// Starts up to count threads that run body, appended to threads, each with
// every signal blocked from its start: Ctrl-Break and the ending signals
// go to the program's own thread. How many started: one the system
// refuses, or that there is no memory to note, is not, nor any after it.
unsigned start_threads(std::vector<std::thread>& threads, unsigned count, void (*body)());

// How many threads start_threads has started in this process: for tests,
// which hold a run to the workers and the freeing threads.
std::uint64_t threads_started();

}  // namespace host
