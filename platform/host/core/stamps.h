// Dates and times in the systems' packed 16-bit words.
//   date: bits 15-9 year - 1980, bits 8-5 month (1-12), bits 4-0 day (1-31)
//   time: bits 15-11 hours, bits 10-5 minutes, bits 4-0 seconds / 2
#pragma once

#include <cstdint>
#include <ctime>

#include "platform/host/core/result.h"

namespace host {

struct DosStamp {
    std::uint16_t date = 0;
    std::uint16_t time = 0;
    friend bool operator==(const DosStamp&, const DosStamp&) = default;
};

constexpr DosStamp make_stamp(int year, int month, int day, int hour, int minute, int second) {
    return DosStamp{static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day),
                    static_cast<std::uint16_t>((hour << 11) | (minute << 5) | (second / 2))};
}

// The first and last moments the words can hold.
constexpr DosStamp kEarliestStamp = make_stamp(1980, 1, 1, 0, 0, 0);
constexpr DosStamp kLatestStamp = make_stamp(2107, 12, 31, 23, 59, 58);

// A host time in local time (TZ applies), clamped to the range above.
DosStamp pack_stamp(std::time_t t);

// Forgets the conversions kept for pack_stamp, after TZ has changed.
void forget_local_times();

// The host time of a stamp read as local time; EINVAL when the words hold
// no valid date (month 0, say).
OrErrno<std::time_t> unpack_stamp(DosStamp stamp);

// Windows' FILETIME, as NTFS keeps its times: 100-nanosecond units since
// 1601-01-01 UTC. A host time before 1601 is 0; one past what 64 bits
// hold, the largest value.
std::uint64_t filetime_of(struct timespec t);
struct timespec host_time_of_filetime(std::uint64_t filetime);

}  // namespace host
