// Stand-ins for the DOSCALLS kernel services that the OS/2 build calls.
// They run over the shared host layer (platform/host) and report the
// system's own error codes.
#pragma once

#include <cstdint>

namespace os2 {

using USHORT = std::uint16_t;
using ULONG = std::uint32_t;
using HDIR = std::uint16_t;

// Search handles: the process's standing handle, and the value that asks
// find-first for a new handle.
constexpr HDIR kSystemSearchHandle = 0x0001;
constexpr HDIR kNewSearchHandle = 0xFFFF;

// Error codes returned by the services.
enum : USHORT {
    kNoError = 0,
    kFileNotFound = 2,
    kPathNotFound = 3,
    kAccessDenied = 5,
    kInvalidHandle = 6,
    kNotEnoughMemory = 8,
    kInvalidDrive = 15,
    kNoMoreFiles = 18,
    kNotReady = 21,
    kSharingViolation = 32,
    kInvalidParameter = 87,
    kBufferOverflow = 111,
    kNoMoreSearchHandles = 113,
    kInvalidLevel = 124,
};

#pragma pack(push, 1)
// The record that find-first and find-next fill. Every field keeps the
// offset and width of the system's record; only the name is wider, so
// that any host name fits.
struct FindBuffer {
    std::uint16_t created_date;     // 0
    std::uint16_t created_time;     // 2
    std::uint16_t accessed_date;    // 4
    std::uint16_t accessed_time;    // 6
    std::uint16_t written_date;     // 8
    std::uint16_t written_time;     // 10
    std::uint32_t size;             // 12
    std::uint32_t allocated;        // 16
    std::uint16_t attributes;       // 20
    std::uint8_t name_length;       // 22
    char name[256];                 // 23, terminated
};

// Information level 1 of the file-system query: allocation data.
struct FsAllocation {
    std::uint32_t file_system_id;
    std::uint32_t sectors_per_unit;
    std::uint32_t units;
    std::uint32_t units_available;
    std::uint16_t bytes_per_sector;
};

// Information level 1 of the file query (22 bytes).
struct FileStatus {
    std::uint16_t created_date;
    std::uint16_t created_time;
    std::uint16_t accessed_date;
    std::uint16_t accessed_time;
    std::uint16_t written_date;
    std::uint16_t written_time;
    std::uint32_t size;
    std::uint32_t allocated;
    std::uint16_t attributes;
};
#pragma pack(pop)

static_assert(sizeof(FsAllocation) == 18);
static_assert(sizeof(FileStatus) == 22);

// Bytes that a record needs for a name of the given length: the fixed
// part, the name and its terminator.
constexpr USHORT find_record_bytes(unsigned name_length) {
    return static_cast<USHORT>(23 + name_length + 1);
}

// Directory search. *hdir is kNewSearchHandle to get a new handle (written
// back), or kSystemSearchHandle to reuse the standing one. Only a count of
// 1 is served; *count comes back as the number of records filled.
// A record that needs more than buffer_length bytes gives kBufferOverflow.
USHORT DosFindFirst(const char* spec, HDIR* hdir, USHORT attributes, FindBuffer* buffer,
                    USHORT buffer_length, USHORT* count, ULONG reserved);
USHORT DosFindNext(HDIR hdir, FindBuffer* buffer, USHORT buffer_length, USHORT* count);
USHORT DosFindClose(HDIR hdir);

// Current drive (1 is A) and the bit map of the drives that exist.
USHORT DosQCurDisk(USHORT* drive, ULONG* drive_map);
// Current directory of a drive (0 is the current drive, 1 is A), without
// its leading backslash. *length is the buffer's size in bytes; when the
// text and its terminator don't fit, kBufferOverflow and *length is set
// to the size needed.
USHORT DosQCurDir(USHORT drive, char* buffer, USHORT* length);
USHORT DosChDir(const char* path, ULONG reserved);
USHORT DosSelectDisk(USHORT drive);  // 1 is A

USHORT DosQVerify(USHORT* verify);
USHORT DosSetVerify(USHORT verify);  // safe to call from a signal handler

// File-system information; level 1 fills an FsAllocation (18 bytes).
// drive: 0 is the current drive, 1 is A.
USHORT DosQFSInfo(USHORT drive, USHORT level, void* buffer, USHORT length);

USHORT DosQFileMode(const char* path, USHORT* attributes, ULONG reserved);
USHORT DosSetFileMode(const char* path, USHORT attributes, ULONG reserved);

}  // namespace os2
