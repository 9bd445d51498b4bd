// Stand-in for the MS-DOS interrupt 21h services that the DOS build
// calls. One call takes a register set, dispatches on the function number
// in AH and leaves its results in the registers, with the carry flag set
// on failure and the error code in AX.
#pragma once

#include <cstdint>

namespace dos {

// The register set of one call. A real-mode far pointer (segment and
// offset) is carried as one host pointer, named after its register pair.
struct Registers {
    std::uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0;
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
    kFileAttributes = 0x43,
    kCurrentDir = 0x47,
    kFindFirst = 0x4E,
    kFindNext = 0x4F,
    kGetVerify = 0x54,
};

// Error codes left in AX with the carry flag.
enum : std::uint16_t {
    kFileNotFound = 2,
    kPathNotFound = 3,
    kAccessDenied = 5,
    kInvalidHandle = 6,
    kNotEnoughMemory = 8,
    kInvalidDrive = 15,
    kNoMoreFiles = 18,
    kNotReady = 21,
    kSharingViolation = 32,
    kBufferOverflow = 111,
};

#pragma pack(push, 1)
// The found-file record that find-first and find-next fill in the current
// transfer area. The first 21 bytes hold the state of the search: find-next
// continues whatever search the current transfer area describes. Every
// field keeps the system's offset and width; only the name is wider, so
// that any host name fits.
struct FindRecord {
    std::uint8_t reserved[21];  // 0
    std::uint8_t attributes;    // 21
    std::uint16_t time;         // 22
    std::uint16_t date;         // 24
    std::uint32_t size;         // 26
    char name[256];             // 30, terminated
};
#pragma pack(pop)

void int21(Registers& regs);

}  // namespace dos
