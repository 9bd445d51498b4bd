// Stand-ins for the DOSCALLS kernel services that the OS/2 build calls.
// They run over the shared host layer (platform/host) and report the
// system's own error codes.
#pragma once

#include <cstdint>

#include "platform/host/core/errors.h"

namespace os2 {

using USHORT = std::uint16_t;
using ULONG = std::uint32_t;
using HDIR = std::uint16_t;
using HFILE = std::uint16_t;
using SEL = std::uint16_t;

// Search handles: the process's standing handle, and the value that asks
// find-first for a new handle.
constexpr HDIR kSystemSearchHandle = 0x0001;
constexpr HDIR kNewSearchHandle = 0xFFFF;

// Error codes returned by the services: the systems' codes, defined once
// for both (platform/host/core/errors.h); kNoError is the host's kOk.
using enum host::Code;
constexpr host::Code kNoError = host::kOk;

#pragma pack(push, 1)
// The record that find-first and find-next fill. Every field keeps the
// offset and width of the system's record; only the name is wider, so
// that any host name fits, and the host's whole size follows it, since
// a file may be larger than the 32-bit size can tell.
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
    std::uint64_t whole_size;       // 279, the size in full; 0 for a directory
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
// A record that needs more than buffer_length bytes gives kBufferOverflow;
// the whole size is written where buffer_length reaches past it.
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

// ---- Files --------------------------------------------------------------
//
// Handles stand for host descriptors. A process has 20 handles, the three
// standard ones included (which these calls don't serve), so at most 17
// files are open at once: a program that leaves files open runs out of
// them here as it would there. Every output is written on every return
// where its pointer is given: a failed open leaves no handle and action 0,
// a failed read or write a count of the bytes it moved.

constexpr HFILE kNoFileHandle = 0xFFFF;
constexpr unsigned kFileHandleLimit = 20;

// DosOpen's open flags: what to do when the file exists (low four bits)
// and when it doesn't (the next four); either may fail the call, which
// then gives kOpenFailed.
enum : USHORT {
    kFailIfExists = 0x0000,
    kOpenIfExists = 0x0001,
    kReplaceIfExists = 0x0002,
    kFailIfNew = 0x0000,
    kCreateIfNew = 0x0010,
};

// DosOpen's open mode: the access (bits 0 to 2), the sharing (bits 4 to
// 6) and three flags. Sharing as far as the host can tell it: denying
// write, or read and write, refuses a file that another process holds
// open for writing with kSharingViolation; what other processes may do
// once the file is open, and denying read, have no host counterpart. The
// handle is never inherited (the children are host programs), errors are
// always returned to the caller, and direct access to a drive (0x8000) is
// not served.
enum : USHORT {
    kAccessRead = 0x0000,
    kAccessWrite = 0x0001,
    kAccessReadWrite = 0x0002,
    kDenyReadWrite = 0x0010,
    kDenyWrite = 0x0020,
    kDenyRead = 0x0030,
    kDenyNone = 0x0040,
    kNoInherit = 0x0080,
    kFailErrors = 0x2000,
    kWriteThrough = 0x4000,  // each write reaches stable storage before it returns
    kOpenDasd = 0x8000,
};

// What DosOpen did, in *action.
enum : USHORT {
    kFileExisted = 1,
    kFileCreated = 2,
    kFileReplaced = 3,
};

// Opens, creates or replaces a file as the flags say. size is the size of
// a file created or replaced; attribute that of a file created: normal
// (0) or archive (0x20) only, the other attributes aren't made here
// (kInvalidParameter). A directory, a system entry, a read-only file for
// writing and a read-only or hidden file to replace are refused with
// kAccessDenied. Replacing needs write access (kInvalidAccess otherwise).
// A file created or replaced is written under no name: the name keeps
// what it held (or stays free) until DosClose gives it the file, complete
// (host::open_entry).
USHORT DosOpen(const char* name, HFILE* file, USHORT* action, ULONG size, USHORT attribute, USHORT open_flags,
               USHORT open_mode, ULONG reserved);
// Reads up to count bytes; *bytes_read 0 at the end of the file.
USHORT DosRead(HFILE file, void* buffer, USHORT count, USHORT* bytes_read);
// Writes count bytes; on a full disk fewer are written, without an error.
USHORT DosWrite(HFILE file, const void* buffer, USHORT count, USHORT* bytes_written);
// Closes a file; while the verify flag is on, what was written reaches
// stable storage first, and a failure to get it there is kWriteFault. The
// handle is free afterwards, also when the close reports a failure.
USHORT DosClose(HFILE file);
// Information level 1 only: a FileStatus (22 bytes), of which the
// attributes hold the file's bits as a search would give them.
USHORT DosQFileInfo(HFILE file, USHORT level, void* buffer, USHORT length);
// Level 1 only: the first 12 bytes of a FileStatus, the three stamps. A
// date and time both 0 leave that stamp as it is; the host keeps no
// creation stamp that could be set. Needs write access.
USHORT DosSetFileInfo(HFILE file, USHORT level, const void* buffer, USHORT length);
// Deletes a file: not a read-only one, a directory or a system entry.
// Where a handle open for a file created or replaced is due to give it
// this name, that file is deleted instead: the handle's close gives it no
// name, and what the name holds stays.
USHORT DosDelete(const char* name, ULONG reserved);

// ---- Memory ----------------------------------------------------------------
//
// Segments of up to 64 KiB, zero-filled, named by selectors. A process
// has room for 4,096 segments; past that an allocation fails with
// kNotEnoughMemory.

constexpr unsigned kSegmentLimit = 4096;

// size 0 is 65,536 bytes. Flags 0x0001 and 0x0002 (shareable) and 0x0004
// (discardable) are accepted and change nothing here; other bits are
// kInvalidParameter. *selector is 0 after a failure.
USHORT DosAllocSeg(USHORT size, SEL* selector, USHORT flags);
USHORT DosFreeSeg(SEL selector);
// Where a segment's first byte lies; nullptr for a selector that names no
// segment.
void* segment_address(SEL selector);

}  // namespace os2
