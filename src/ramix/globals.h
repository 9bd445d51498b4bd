// Process-wide state of one run: switch masks, message levels, macro
// texts and path arguments. Everything lives as long as the process.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ramix {

// Buffer sizes: a path or macro holds 63 characters and its terminator,
// the file wildcard 19.
constexpr std::size_t kPathSize = 64;
constexpr std::size_t kWildSize = 20;

// Bits of switches.
enum : std::uint16_t {
    SW_A = 0x0001,
    SW_H = 0x0002,
    SW_V = 0x0004,
    SW_Q = 0x0008,
    SW_D = 0x0010,
    SW_ARC = 0x0020,
    SW_U = 0x0040,
    SW_YES = 0x0080,
    SW_DATE = 0x0100,
    SW_O = 0x0200,
    SW_CALL = 0x0400,  // set by /CALL, /BEFORE and /AFTER; no name of its own
    SW_C = 0x0800,
    SW_DIR = 0x1000,
    SW_T = 0x2000,
    SW_BAT = 0x4000,
    SW_I = 0x8000,
    SW_COMMANDS = SW_D | SW_ARC | SW_CALL | SW_C | SW_T,
};

// Bits of switches2.
enum : std::uint16_t {
    SW2_QUIET = 0x0001,
    SW2_SILENT = 0x0002,
    SW2_DEBUG = 0x8000,
};

extern std::uint16_t switches;
extern std::uint16_t switches2;
extern std::int16_t verbose;
extern std::int16_t showerr;
extern const char* version;
extern std::uint16_t oldverify;
extern std::int16_t fncount;

extern char ncallstr[kPathSize];
extern char dbcallstr[kPathSize];
extern char dacallstr[kPathSize];

extern char infnam[kPathSize];
extern char outfnam[kPathSize];
extern char rawoutfnam[kPathSize];
extern char inwildcard[kWildSize];
extern std::int16_t inlen;
extern std::int16_t outlen;

}  // namespace ramix
