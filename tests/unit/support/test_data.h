// Data for tests that needs nothing of the program: file contents that
// show a misplaced block, and calendar times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace testsupport {

// Bytes that differ from one place to the next, so that a block copied to
// the wrong place shows.
inline std::string pattern(std::size_t size) {
    std::string data(size, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return data;
}

// The seconds since the epoch of a UTC calendar time.
inline std::time_t utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return ::timegm(&tm);
}

}  // namespace testsupport
