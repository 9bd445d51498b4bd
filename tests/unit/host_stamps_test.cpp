// Packing host times into the systems' date and time words.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>
#include <thread>

#include "platform/host/core/stamps.h"
#include "unit/support/host_tree.h"

namespace {

using host::DosStamp;
using host::make_stamp;
using testsupport::utc;

class HostStamps : public testsupport::DriveTest {};

// The offset of local time from UTC at t, as the host has it.
long offset(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm.tm_gmtoff;
}

TEST_F(HostStamps, PacksLocalTimeAndClampsToTheRange) {
    struct Case {
        std::time_t t;
        DosStamp stamp;
    } cases[] = {
        {utc(1980, 1, 1), host::kEarliestStamp},
        {utc(1979, 12, 31, 23, 59, 59), host::kEarliestStamp},
        {0, host::kEarliestStamp},
        {-86400 * 365, host::kEarliestStamp},
        {utc(1991, 3, 14, 10, 22, 0), make_stamp(1991, 3, 14, 10, 22, 0)},
        // Seconds are kept in halves: an odd second goes down.
        {utc(2000, 2, 29, 13, 45, 31), make_stamp(2000, 2, 29, 13, 45, 30)},
        {utc(2107, 12, 31, 23, 59, 58), host::kLatestStamp},
        {utc(2107, 12, 31, 23, 59, 59), host::kLatestStamp},
        {utc(2108, 1, 1), host::kLatestStamp},
        {static_cast<std::time_t>(1) << 40, host::kLatestStamp},
    };
    for (const Case& c : cases) {
        DosStamp got = host::pack_stamp(c.t);
        EXPECT_EQ(got.date, c.stamp.date) << c.t;
        EXPECT_EQ(got.time, c.stamp.time) << c.t;
    }
}

TEST_F(HostStamps, WordsHoldTheFieldsInTheirBits) {
    DosStamp s = make_stamp(1991, 3, 14, 10, 22, 44);
    EXPECT_EQ(s.date, (11 << 9) | (3 << 5) | 14);
    EXPECT_EQ(s.time, (10 << 11) | (22 << 5) | 22);
    EXPECT_EQ(host::kLatestStamp.date, 0xFF9F);
    EXPECT_EQ(host::kLatestStamp.time, 0xBF7D);
    EXPECT_EQ(host::kEarliestStamp.date, 0x0021);
    EXPECT_EQ(host::kEarliestStamp.time, 0);
}

TEST_F(HostStamps, TimeZoneApplies) {
    // Two hours east of UTC: 22:30 UTC is half past midnight the next day.
    set_env("TZ", "XST-02");
    std::time_t t = utc(1990, 6, 1, 22, 30, 0);
    EXPECT_EQ(host::pack_stamp(t), make_stamp(1990, 6, 2, 0, 30, 0));
    EXPECT_EQ(*host::unpack_stamp(make_stamp(1990, 6, 2, 0, 30, 0)), t);
}

// The read-ahead's workers pack stamps too, each with conversions of its
// own: a change of zone told on the program's thread reaches a worker that
// had converted the same quarter before.
TEST_F(HostStamps, ZoneChangeReachesOtherThreads) {
    std::time_t t = utc(1990, 6, 1, 22, 30, 0);
    set_env("TZ", "UTC0");
    DosStamp before{};
    DosStamp after{};
    std::mutex lock;
    std::condition_variable turn;
    int step = 0;
    std::thread worker([&] {
        before = host::pack_stamp(t);
        std::unique_lock<std::mutex> hold(lock);
        step = 1;
        turn.notify_all();
        turn.wait(hold, [&] { return step == 2; });
        after = host::pack_stamp(t);
    });
    {
        std::unique_lock<std::mutex> hold(lock);
        turn.wait(hold, [&] { return step == 1; });
        set_env("TZ", "XST-02");
        step = 2;
        turn.notify_all();
    }
    worker.join();
    EXPECT_EQ(before, make_stamp(1990, 6, 1, 22, 30, 0));
    EXPECT_EQ(after, make_stamp(1990, 6, 2, 0, 30, 0));
}

// Conversions are shared within a quarter hour; across changes of the
// offset, in zones whose offsets or shifts are not whole hours, every
// moment still packs as the host's own local time says.
TEST_F(HostStamps, SharedConversionsAgreeWithTheHost) {
    const char* zones[] = {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "NPT-5:45",
                           "LHST-10:30LHDT-11,M10.1.0,M4.1.0", "NST3:30NDT,M3.2.0,M11.1.0",
                           // Offsets that change at a minute past midnight.
                           "NST3:30NDT,M4.1.0/0:01,M10.5.0/0:01",
                           "LMT-0:19:32"};
    auto expect_host = [](const char* zone, std::time_t t) {
        std::tm tm{};
        ASSERT_NE(localtime_r(&t, &tm), nullptr);
        DosStamp want = make_stamp(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                   tm.tm_min, tm.tm_sec);
        ASSERT_EQ(host::pack_stamp(t), want) << zone << " at " << t;
    };
    for (const char* zone : zones) {
        set_env("TZ", zone);
        // Each moment beside one forty days earlier, as a file's stamps of
        // writing and of reading are: both quarters are kept at once.
        for (std::time_t t = utc(2023, 1, 1); t < utc(2024, 1, 1); t += 4999) {
            expect_host(zone, t);
            expect_host(zone, t - 40 * 86400 - 777);
        }
        // Minute by minute through the hours around each change of offset.
        for (std::time_t hour = utc(2023, 1, 1); hour < utc(2024, 1, 1); hour += 3600) {
            if (offset(hour) == offset(hour + 3600)) continue;
            for (std::time_t t = hour; t < hour + 2 * 3600; t += 60) expect_host(zone, t + 7);
        }
    }
}

// Unpacking takes a quarter hour that packing converted where it can:
// whatever the zone, a stamp unpacks to a moment that packs back to it,
// and to the moment it was packed from (less its odd second) wherever the
// local time is not one that occurs twice.
TEST_F(HostStamps, UnpackingGivesBackThePackedMoment) {
    const char* zones[] = {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "NPT-5:45", "LHST-10:30LHDT-11,M10.1.0,M4.1.0",
                           "NST3:30NDT,M4.1.0/0:01,M10.5.0/0:01"};
    for (const char* zone : zones) {
        set_env("TZ", zone);
        auto check = [&](std::time_t t) {
            DosStamp packed = host::pack_stamp(t);
            std::time_t back = *host::unpack_stamp(packed);
            ASSERT_EQ(host::pack_stamp(back), packed) << zone << " at " << t;
            std::tm tm{};
            localtime_r(&t, &tm);
            bool twice = offset(t - 3600) != offset(t) || offset(t + 3600) != offset(t);
            if (!twice) {
                ASSERT_EQ(back, t - tm.tm_sec % 2) << zone << " at " << t;
            }
        };
        for (std::time_t t = utc(2023, 1, 1); t < utc(2024, 1, 1); t += 4999) check(t);
        for (std::time_t hour = utc(2023, 1, 1); hour < utc(2024, 1, 1); hour += 3600) {
            if (offset(hour) == offset(hour + 3600)) continue;
            for (std::time_t t = hour - 3600; t < hour + 2 * 3600; t += 61) check(t);
        }
    }
}

TEST_F(HostStamps, UnpackRejectsImpossibleWords) {
    EXPECT_EQ(*host::unpack_stamp(make_stamp(2001, 7, 4, 12, 0, 10)), utc(2001, 7, 4, 12, 0, 10));
    EXPECT_EQ(host::unpack_stamp(DosStamp{0, 0}).error(), EINVAL);  // month 0
    EXPECT_EQ(host::unpack_stamp(DosStamp{make_stamp(2001, 7, 4, 0, 0, 0).date, 0xFFFF}).error(), EINVAL);
}

// NTFS's times both ways: the epochs, the 100-nanosecond unit, a value
// ntfs-3g gave, and the ends no FILETIME reaches.
TEST_F(HostStamps, ConvertsWindowsFileTimes) {
    struct Case {
        timespec t;
        std::uint64_t filetime;
        bool back;  // the host time comes back from the FILETIME
    } cases[] = {
        {{utc(1970, 1, 1), 0}, 116'444'736'000'000'000ULL, true},
        {{-11'644'473'600LL, 0}, 0, true},              // 1601-01-01
        {{utc(2027, 1, 5, 1, 22, 18), 543'612'000}, 0x01dd9cb33488b3d8ULL, true},
        {{utc(2107, 12, 31, 23, 59, 58), 0}, 159'992'927'980'000'000ULL, true},
        {{utc(2001, 7, 4), 123'456'789}, 126'386'784'001'234'567ULL, false},  // 89 ns dropped
        {{-11'644'473'601LL, 999'999'999}, 0, false},   // before 1601
        {{std::numeric_limits<std::time_t>::max(), 0}, ~std::uint64_t{0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filetime);
        EXPECT_EQ(host::filetime_of(c.t), c.filetime);
        if (!c.back) continue;
        timespec back = host::host_time_of_filetime(c.filetime);
        EXPECT_EQ(back.tv_sec, c.t.tv_sec);
        EXPECT_EQ(back.tv_nsec, c.t.tv_nsec);
    }
    // The largest FILETIME is a host time, and comes back whole.
    EXPECT_EQ(host::filetime_of(host::host_time_of_filetime(~std::uint64_t{0})), ~std::uint64_t{0});
}

}  // namespace
