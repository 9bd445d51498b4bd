/*
 * Answers small questions about the process's surroundings from system calls and the environment,
 * keeping no state between calls.
 */
#include "platform/host/process/console.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>

namespace host {

namespace {

constexpr std::uint64_t kDefaultProgressAfter = 1000;

}  // namespace

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

std::uint64_t monotonic_ms() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

std::uint64_t progress_after_ms() {
    const char* env = std::getenv("RAMIX_PROGRESS_AFTER");
    // strtoull would skip leading blanks and take a sign, turning "-1" into a huge number, so the
    // first character must be a digit.
    if (env == nullptr || *env < '0' || *env > '9') return kDefaultProgressAfter;
    char* end = nullptr;
    unsigned long long value = std::strtoull(env, &end, 10);
    return *end == '\0' ? value : kDefaultProgressAfter;
}

}  // namespace host
