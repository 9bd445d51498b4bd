#include "platform/host/core/stamps.h"

#include <atomic>
#include <cstddef>

namespace host {

namespace {

// A walk meets many files written in the same quarter hour, and the three
// stamps of one file are often the same moment, so the broken-down time of
// a quarter hour is kept: a moment in it follows by adding its minutes and
// seconds, provided local time keeps one offset through the whole quarter
// (most zones change offset on a quarter hour, but not all: some have done
// so at a minute past midnight). A file's stamps fall in different
// quarters as often as not (it was read long after it was written), so a
// few quarters are kept, the one used longest ago giving way.
constexpr std::time_t kQuarter = 15 * 60;

struct Quarter {
    bool valid = false;  // a conversion of start is held
    bool steady = false; // and the offset holds to the quarter's end
    std::time_t start = 0;
    std::tm tm{};
    unsigned long used = 0;
    // The quarter's start packed, when it is steady and in the range: a
    // moment in it adds only its minutes and seconds to the time word.
    bool packed = false;
    DosStamp start_stamp;
};

struct QuarterCache {
    static constexpr std::size_t kKept = 8;
    Quarter kept[kKept];
    unsigned long clock = 0;
    Quarter* latest = nullptr;  // the one asked for last

    // The quarter that starts at start, converted now if it isn't kept.
    const Quarter& of(std::time_t start) {
        if (latest != nullptr && latest->start == start) return *latest;
        Quarter* oldest = &kept[0];
        for (Quarter& q : kept) {
            if (q.valid && q.start == start) {
                q.used = ++clock;
                latest = &q;
                return q;
            }
            if (!q.valid || q.used < oldest->used) oldest = &q;
        }
        Quarter& q = *oldest;
        std::time_t last = start + kQuarter - 1;
        std::tm end{};
        q.start = start;
        q.valid = localtime_r(&start, &q.tm) != nullptr;
        // An offset of no whole number of quarter hours (local mean time
        // before the zones were drawn) or one that changes within the
        // quarter: its moments are converted one by one.
        q.steady = q.valid && localtime_r(&last, &end) != nullptr && end.tm_gmtoff == q.tm.tm_gmtoff &&
                   end.tm_isdst == q.tm.tm_isdst && q.tm.tm_sec == 0 && q.tm.tm_min % 15 == 0;
        long year = long{q.tm.tm_year} + 1900;
        q.packed = q.steady && year >= 1980 && year <= 2107;
        if (q.packed)
            q.start_stamp =
                make_stamp(static_cast<int>(year), q.tm.tm_mon + 1, q.tm.tm_mday, q.tm.tm_hour, q.tm.tm_min, 0);
        q.used = ++clock;
        latest = &q;
        return q;
    }
};

// The last stamp unpacked: a tree's files often share their stamps, and
// each conversion has the C library look at the zone's file again.
struct UnpackCache {
    bool valid = false;
    DosStamp stamp;
    std::time_t t = 0;
};

// What the conversions keep, each thread its own (the read-ahead's
// workers pack the stamps of the entries they describe): the quarters
// converted and the last stamp unpacked, both as local time stood when
// they were converted. forget_local_times (after TZ changes) moves the
// generation on, and every thread's conversions go with the next look.
struct LocalTimes {
    QuarterCache quarters;
    UnpackCache unpacked;
    unsigned long generation = 0;
};

std::atomic<unsigned long> local_generation{0};

LocalTimes& local_times() {
    thread_local LocalTimes kept;
    unsigned long now = local_generation.load(std::memory_order_acquire);
    if (kept.generation != now) {
        kept = LocalTimes{};
        kept.generation = now;
    }
    return kept;
}

}  // namespace

void forget_local_times() { local_generation.fetch_add(1, std::memory_order_acq_rel); }

DosStamp pack_stamp(std::time_t t) {
    LocalTimes& times = local_times();
    std::time_t offset = ((t % kQuarter) + kQuarter) % kQuarter;
    const Quarter& quarter = times.quarters.of(t - offset);
    if (quarter.packed) {
        // Within one quarter the date and hour stay; minutes and two-second
        // units add up without a carry.
        DosStamp stamp = quarter.start_stamp;
        stamp.time = static_cast<std::uint16_t>(stamp.time + ((offset / 60) << 5) + (offset % 60) / 2);
        return stamp;
    }
    std::tm tm = quarter.tm;
    if (quarter.steady) {
        tm.tm_min += static_cast<int>(offset / 60);
        tm.tm_sec = static_cast<int>(offset % 60);
    } else if (localtime_r(&t, &tm) == nullptr) {
        return t < 0 ? kEarliestStamp : kLatestStamp;
    }
    long year = long{tm.tm_year} + 1900;
    if (year < 1980) return kEarliestStamp;
    if (year > 2107) return kLatestStamp;
    return make_stamp(static_cast<int>(year), tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                      tm.tm_sec > 59 ? 59 : tm.tm_sec);
}

OrErrno<std::time_t> unpack_stamp(DosStamp stamp) {
    int month = (stamp.date >> 5) & 0x0F;
    int day = stamp.date & 0x1F;
    int hour = stamp.time >> 11;
    int minute = (stamp.time >> 5) & 0x3F;
    int second = (stamp.time & 0x1F) * 2;
    if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return verdict(EINVAL);
    std::tm tm{};
    tm.tm_year = (stamp.date >> 9) + 80;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    // A moment of a quarter hour that pack_stamp converted follows from
    // that quarter's start, as long as the quarter keeps one offset.
    LocalTimes& times = local_times();
    for (const Quarter& quarter : times.quarters.kept) {
        if (quarter.valid && quarter.steady && quarter.tm.tm_year == tm.tm_year && quarter.tm.tm_mon == tm.tm_mon &&
            quarter.tm.tm_mday == tm.tm_mday && quarter.tm.tm_hour == hour && quarter.tm.tm_min == minute / 15 * 15)
            return std::time_t{quarter.start + (minute % 15) * 60 + second};
    }
    UnpackCache& cache = times.unpacked;
    if (cache.valid && cache.stamp == stamp) return cache.t;
    std::time_t t = std::mktime(&tm);
    cache = UnpackCache{true, stamp, t};
    return t;
}

namespace {

constexpr std::int64_t kUnitsPerSecond = 10'000'000;
// Seconds from 1601-01-01 to 1970-01-01: 369 years, 89 of them leap years.
constexpr std::int64_t kSecondsBefore1970 = (369LL * 365 + 89) * 86400;

}  // namespace

std::uint64_t filetime_of(struct timespec t) {
    constexpr std::uint64_t kMost = ~std::uint64_t{0};
    if (t.tv_sec < -kSecondsBefore1970) return 0;
    // Added in unsigned arithmetic, where a time near the largest one
    // can't overflow.
    auto seconds = static_cast<std::uint64_t>(std::int64_t{t.tv_sec}) + static_cast<std::uint64_t>(kSecondsBefore1970);
    auto units = static_cast<std::uint64_t>(t.tv_nsec / 100);
    if (seconds > (kMost - units) / kUnitsPerSecond) return kMost;
    return seconds * kUnitsPerSecond + units;
}

struct timespec host_time_of_filetime(std::uint64_t filetime) {
    auto seconds = static_cast<std::int64_t>(filetime / kUnitsPerSecond);
    auto units = static_cast<long>(filetime % kUnitsPerSecond);
    return {static_cast<std::time_t>(seconds - kSecondsBefore1970), units * 100};
}

}  // namespace host
