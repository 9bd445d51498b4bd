// What the program asks of the console it runs on: whether standard error
// is a terminal, a clock for how long something takes, and how long a
// file's copy may take before its progress is shown.
#pragma once

#include <cstdint>

namespace host {

// True when standard error is a terminal, where a line can be rewritten.
bool stderr_is_terminal();

// Milliseconds of a clock that only goes forward, from an arbitrary origin.
std::uint64_t monotonic_ms();

// Milliseconds a file's copy takes before its progress is shown:
// RAMIX_PROGRESS_AFTER when it is a whole number, 1000 otherwise.
std::uint64_t progress_after_ms();

}  // namespace host
