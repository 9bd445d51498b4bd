// Stand-in for the MS-DOS interrupt 21h services that the DOS build
// calls. One call takes a register set, dispatches on the function number
// in AH and leaves its results in the registers, with the carry flag set
// on failure and the error code in AX.
#pragma once

#include <cstdint>

#include "platform/host/core/errors.h"

namespace dos {

// The register set of one call. A real-mode far pointer (segment and
// offset) is carried as one host pointer, named after its register pair.
struct Registers {
    std::uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0;
    std::uint16_t es = 0;  // a segment given as such (function 49h)
    bool carry = false;
    void* ds_dx = nullptr;
    void* ds_si = nullptr;
    void* es_bx = nullptr;
    void* ds_bx = nullptr;

    std::uint8_t al() const { return static_cast<std::uint8_t>(ax & 0xFF); }
    std::uint8_t ah() const { return static_cast<std::uint8_t>(ax >> 8); }
    std::uint8_t dl() const { return static_cast<std::uint8_t>(dx & 0xFF); }
    void set_al(std::uint8_t v) { ax = static_cast<std::uint16_t>((ax & 0xFF00) | v); }
    void set_ah(std::uint8_t v) { ax = static_cast<std::uint16_t>((ax & 0x00FF) | (v << 8)); }
    void set_dl(std::uint8_t v) { dx = static_cast<std::uint16_t>((dx & 0xFF00) | v); }
};

// Function numbers served.
enum : std::uint8_t {
    kSelectDisk = 0x0E,
    kDriveInfo = 0x1C,
    kCurrentDisk = 0x19,
    kSetTransferArea = 0x1A,
    kSetVerify = 0x2E,
    kGetTransferArea = 0x2F,
    kChangeDir = 0x3B,
    kCreateFile = 0x3C,
    kOpenFile = 0x3D,
    kCloseFile = 0x3E,
    kReadFile = 0x3F,
    kWriteFile = 0x40,
    kDeleteFile = 0x41,
    kFileAttributes = 0x43,
    kCurrentDir = 0x47,
    kAllocateMemory = 0x48,
    kFreeMemory = 0x49,
    kFindFirst = 0x4E,
    kFindNext = 0x4F,
    kGetVerify = 0x54,
    kFileStamp = 0x57,  // AL 0 get, 1 set
};

// Error codes left in AX with the carry flag: the systems' codes,
// defined once for both (platform/host/core/errors.h).
using enum host::Code;

#pragma pack(push, 1)
// The found-file record that find-first and find-next fill in the current
// transfer area. The first 21 bytes hold the state of the search: find-next
// continues whatever search the current transfer area describes. Every
// field keeps the system's offset and width; only the name is wider, so
// that any host name fits, and the host's whole size follows it, since a
// file may be larger than the 32-bit size can tell.
struct FindRecord {
    std::uint8_t reserved[21];  // 0
    std::uint8_t attributes;    // 21
    std::uint16_t time;         // 22
    std::uint16_t date;         // 24
    std::uint32_t size;         // 26
    char name[256];             // 30, terminated
    std::uint64_t whole_size;   // 286, the size in full; 0 for a directory
};
#pragma pack(pop)

// ---- Files (3Ch to 41h, 57h) ------------------------------------------------
//
// Handles stand for host descriptors. A process has 20 handles, the five
// standard ones included (which these functions don't serve), so at most
// 15 files are open at once, as with the system's default.
//
// 3Dh takes the access in AL bits 0 to 2 and the sharing in bits 4 to 6:
// compatibility (0x00), deny all (0x10), deny write (0x20), deny read
// (0x30), deny none (0x40); bit 7 (no inheritance) changes nothing, as
// the children are host programs. Sharing as far as the host can tell
// it: a mode that denies writing (compatibility included, as SHARE treats
// a file another program holds open) refuses a file that another process
// holds open for writing with kSharingViolation; what other processes
// may do once the file is open, and denying read, have no host
// counterpart. 3Ch makes or empties a file in compatibility mode for
// reading and writing; it makes normal files only: attributes other than
// archive in CX are refused with kAccessDenied. The file 3Ch makes or
// empties is written under no name: the name keeps what it held (or stays
// free) until 3Eh gives it the file, complete; 41h of that name while the
// handle is open deletes that file instead, and the close then gives it
// no name (host::open_entry). A directory, a system
// entry, a read-only file for writing and a read-only or hidden file to
// empty are refused with kAccessDenied. 40h with CX 0 cuts or extends the
// file at its position; on a full disk it writes fewer bytes than asked,
// without an error.

// ---- Memory (48h, 49h) -------------------------------------------------------
//
// Conventional memory as the program finds it: one arena of free
// paragraphs, from segment 2000h up to A000h, given out first fit, each
// block behind a paragraph of its own that the arena keeps. 48h answers a
// request it can't meet with kNotEnoughMemory and the largest block that
// is free in BX.

constexpr std::uint16_t kArenaStart = 0x2000;
constexpr std::uint16_t kArenaEnd = 0xA000;

// Where a paragraph of an allocated block lies; nullptr outside every
// block.
void* segment_address(std::uint16_t segment);

void int21(Registers& regs);

}  // namespace dos
