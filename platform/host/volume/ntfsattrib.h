// The attribute store of NTFS volumes mounted through ntfs-3g
// (Trait::kWindowsAttributes): the entry's own Windows attribute word,
// which Windows reads, in the extended attribute system.ntfs_attrib_be
// (4 bytes, big-endian). Read-only (0x01), hidden (0x02), system (0x04)
// and archive (0x20) are those bits of the word; read-only is not taken
// from the permissions, which ntfs-3g makes up (0777 by default). Nothing
// is read from or written to user.DOSATTRIB or user.ramix.archived there:
// ntfs-3g keeps those as named streams Windows never reads, and any left
// by an older run are not believed.
//
// A change writes (old & ~0xA7) | bits: the other bits of the word
// (directory 0x10 among them) are kept, and "normal" (0x80, what ntfs-3g
// reads back for a word of 0) is dropped beside any other. ntfs-3g sets
// archive itself on a write, truncation, rename or link, so the word is
// written after those: the archive bit is the volume's, and a file written
// after its bit was cleared has it again.
#pragma once

#include <cstdint>

#include "platform/host/volume/volume.h"

namespace host {

inline constexpr char kNtfsAttribName[] = "system.ntfs_attrib_be";
inline constexpr char kNtfsDosName[] = "system.ntfs_dos_name";

// The word a change gives an entry whose word is old, for the attributes
// bits (read-only, hidden, system, archive taken from them).
std::uint32_t ntfs_attrib_word(std::uint32_t old, unsigned bits);

// Whether the file open as fd (O_PATH will do) has the Windows attribute
// word, for the look at a FUSE volume's type: kNothing where the read
// failed otherwise than by a refusal or a missing value.
enum class Told { kYes, kNo, kNothing };
Told reads_windows_attributes(int fd);

// Whether the file open as fd on a volume with the word has a short
// (8.3) name beside its long one.
bool has_short_name(int fd);

// The store described above.
const AttributeStore& ntfs_attrib_store();

}  // namespace host
