// The attribute bits of both systems, as their calls give and take them.
//
//   read-only  the owner has no write permission; on NTFS through ntfs-3g,
//              the Windows attribute word's bit (volume/ntfsattrib.h)
//   hidden, system, archive
//              kept in the entry's attribute record (volume/dosattrib.h,
//              volume/ntfsattrib.h)
//   directory  a host directory
//   system     also every entry the systems can't have or a DOS path can't
//              name: symbolic links, devices, FIFOs, sockets, foreign names
#pragma once

namespace host {

enum : unsigned {
    kReadOnly = 0x01,
    kHidden = 0x02,
    kSystem = 0x04,
    kVolume = 0x08,
    kDirectory = 0x10,
    kArchive = 0x20,
};

// The bits a search's mask must hold for an entry that has them.
constexpr unsigned kMaskedBits = kHidden | kSystem | kDirectory;

// An entry with hidden, system or directory set is found only when the
// mask holds each of those bits it has; any other entry always is.
constexpr bool mask_admits(unsigned attributes, unsigned mask) {
    return (attributes & kMaskedBits & ~mask) == 0;
}

}  // namespace host
