#include "platform/host/stamps.h"

namespace host {

DosStamp pack_stamp(std::time_t t) {
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) return t < 0 ? kEarliestStamp : kLatestStamp;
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
    return std::mktime(&tm);
}

}  // namespace host
