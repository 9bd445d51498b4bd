// The console services: the wait before a copy's progress shows.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/host/process/system.h"

namespace {

// Sets or unsets RAMIX_PROGRESS_AFTER before each call within one process, so it passes only while
// progress_after_ms() reads the environment afresh every time.
TEST(HostConsole, ProgressWaitIsAWholeNumberOfMillisecondsOrTheDefault) {
    // "0" counts as a wait of zero, not as unset; " 7" gives the default 1000, though strtoul
    // would skip the blank and read 7.
    const struct {
        const char* value;  // nullptr: unset
        std::uint64_t ms;
    } cases[] = {
        {nullptr, 1000}, {"0", 0}, {"250", 250}, {"", 1000}, {"-5", 1000}, {"2s", 1000}, {" 7", 1000},
    };
    for (const auto& c : cases) {
        if (c.value == nullptr)
            ::unsetenv("RAMIX_PROGRESS_AFTER");
        else
            ::setenv("RAMIX_PROGRESS_AFTER", c.value, 1);
        EXPECT_EQ(host::progress_after_ms(), c.ms) << (c.value ? c.value : "unset");
    }
    ::unsetenv("RAMIX_PROGRESS_AFTER");
}

}  // namespace
