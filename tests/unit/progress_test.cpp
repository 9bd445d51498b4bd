// The text of a long copy's status line.
#include <gtest/gtest.h>

#include <cstdint>

#include "ramix/progress.h"

namespace {

constexpr std::uint64_t KB = 1024, MB = 1024 * KB, GB = 1024 * MB;

TEST(ProgressLine, ShowsCopiedOfSizePercentAndRate) {
    const struct {
        std::uint64_t copied, size, moved, elapsed;
        const char* text;
    } cases[] = {
        {512, 2 * KB, 0, 0, "512 B of 2.0 KB, 25%"},  // no time yet: no rate
        {1536, 3 * MB, MB, 1000, "1.5 KB of 3.0 MB, 0%, 1.0 MB/s"},
        {3 * MB, 3 * MB, 3 * MB, 2000, "3.0 MB of 3.0 MB, 100%, 1.5 MB/s"},
        {5 * GB, 5 * GB + 1, 5 * GB, 4000, "5.0 GB of 5.0 GB, 99%, 1.2 GB/s"},
        // A copy past its size (grown meanwhile, or above the 32 bits the
        // size is known to): no size, no percentage over 100.
        {5 * GB, GB, 10 * MB, 100, "5.0 GB, 100.0 MB/s"},
        {64 * KB, 0, 64 * KB, 1, "64.0 KB, 62.5 MB/s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ramix::progress::line(c.copied, c.size, c.moved, c.elapsed), c.text)
            << c.copied << " of " << c.size;
}

}  // namespace
