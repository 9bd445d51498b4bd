#include "platform/host/stamps.h"

namespace host {

namespace {

// A walk meets many files written in the same quarter hour, and the three
// stamps of one file are often the same moment, so the broken-down time of
// a quarter hour is kept: a moment in it follows by adding its minutes and
// seconds, provided local time keeps one offset through the whole quarter
// (most zones change offset on a quarter hour, but not all: some have done
// so at a minute past midnight).
constexpr std::time_t kQuarter = 15 * 60;

struct QuarterCache {
    bool valid = false;  // a conversion of start is held
    bool steady = false; // and the offset holds to the quarter's end
    std::time_t start = 0;
    std::tm tm{};
};

QuarterCache& quarter_cache() {
    static QuarterCache cache;
    return cache;
}

bool local_time(std::time_t t, std::tm& out) {
    std::time_t offset = ((t % kQuarter) + kQuarter) % kQuarter;
    std::time_t start = t - offset;
    QuarterCache& cache = quarter_cache();
    if (!cache.valid || cache.start != start) {
        std::time_t last = start + kQuarter - 1;
        std::tm end{};
        cache.start = start;
        cache.valid = localtime_r(&start, &cache.tm) != nullptr;
        // An offset of no whole number of quarter hours (local mean time
        // before the zones were drawn) or one that changes within the
        // quarter: its moments are converted one by one.
        cache.steady = cache.valid && localtime_r(&last, &end) != nullptr &&
                       end.tm_gmtoff == cache.tm.tm_gmtoff && end.tm_isdst == cache.tm.tm_isdst &&
                       cache.tm.tm_sec == 0 && cache.tm.tm_min % 15 == 0;
    }
    if (!cache.steady) return localtime_r(&t, &out) != nullptr;
    out = cache.tm;
    out.tm_min += static_cast<int>(offset / 60);
    out.tm_sec = static_cast<int>(offset % 60);
    return true;
}

// The last stamp unpacked: a tree's files often share their stamps, and
// each conversion has the C library look at the zone's file again.
struct UnpackCache {
    bool valid = false;
    DosStamp stamp;
    std::time_t t = 0;
};

UnpackCache& unpack_cache() {
    static UnpackCache cache;
    return cache;
}

}  // namespace

void forget_local_times() {
    quarter_cache() = QuarterCache{};
    unpack_cache() = UnpackCache{};
}

DosStamp pack_stamp(std::time_t t) {
    std::tm tm{};
    if (!local_time(t, tm)) return t < 0 ? kEarliestStamp : kLatestStamp;
    long year = long{tm.tm_year} + 1900;
    if (year < 1980) return kEarliestStamp;
    if (year > 2107) return kLatestStamp;
    return make_stamp(static_cast<int>(year), tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                      tm.tm_sec > 59 ? 59 : tm.tm_sec);
}

std::time_t unpack_stamp(DosStamp stamp) {
    int month = (stamp.date >> 5) & 0x0F;
    int day = stamp.date & 0x1F;
    int hour = stamp.time >> 11;
    int minute = (stamp.time >> 5) & 0x3F;
    int second = (stamp.time & 0x1F) * 2;
    if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return -1;
    std::tm tm{};
    tm.tm_year = (stamp.date >> 9) + 80;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    // A moment of the quarter hour that pack_stamp last converted follows
    // from that quarter's start, as long as the quarter keeps one offset.
    const QuarterCache& quarter = quarter_cache();
    if (quarter.valid && quarter.steady && quarter.tm.tm_year == tm.tm_year && quarter.tm.tm_mon == tm.tm_mon &&
        quarter.tm.tm_mday == tm.tm_mday && quarter.tm.tm_hour == hour && quarter.tm.tm_min == minute / 15 * 15)
        return quarter.start + (minute % 15) * 60 + second;
    UnpackCache& cache = unpack_cache();
    if (cache.valid && cache.stamp == stamp) return cache.t;
    std::time_t t = std::mktime(&tm);
    cache = UnpackCache{true, stamp, t};
    return t;
}

}  // namespace host
