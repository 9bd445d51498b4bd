// Data for tests that needs nothing of the program: file contents that
// show a misplaced block, calendar times, and a value as Samba stores it.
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

// user.DOSATTRIB as Samba 4.17 writes it, for an entry with the attribute
// bits given: its binary form, version 5, with a creation time.
inline std::string samba_dosattrib(unsigned bits) {
    std::string value("\0\0\x05\0\x05\0\0\0\x11\0\0\0", 12);
    for (int i = 0; i < 4; ++i) value += static_cast<char>((bits >> (8 * i)) & 0xFF);
    return value + std::string("\xb5\xe9\x12\xef\xfc\x92\xdd\x01", 8);
}

}  // namespace testsupport
