// The value of the extended attribute user.DOSATTRIB, in the two forms
// other programs leave there:
//
//   hex text    "0x22": "0x" or "0X" and one to eight hex digits, ended by
//               the end of the value or by a NUL and whatever follows it.
//               Wine writes this, and older Samba wrote it.
//   Samba's     a text (empty, or hex text as above) and its NUL; zero
//   binary form bytes to an even offset; a 16-bit version; the same 16 bits
//               again; zero bytes to a multiple of four; then the
//               version's record, all little-endian:
//                 1        attribute word first; 40 bytes in all
//                 3, 4, 5  valid-flags word, then the attribute word;
//                          44, 24 and 16 bytes in all
//               The records go on with sizes and times (version 5: the
//               creation time); those are Samba's and are kept as found.
//               Samba 4.17 writes, for a hidden file,
//                 00 00 05 00 05 00 00 00 11 00 00 00 02 00 00 00
//               and the 8-byte creation time.
//
// Samba reads the attribute word of a binary value and ignores its text,
// and it reads none of a record that is cut short; a record counts only
// when it is there in full.
//
// The attribute store of volumes that keep extended attributes
// (dos_attrib_store) keeps hidden, system and archive there, and read-only
// in the owner's write permission. Without the attribute, a file has
// archive set, a directory none of the three. When the archive bit is
// cleared, the file's modification time and size are recorded beside it
// (user.ramix.archived), and after a copy its inode number too where
// inode numbers can be trusted: those its copy saw, so that a change the
// copy missed is never marked as backed up. The bit counts as set again
// once any of them has changed, whoever changed the file. Hex text without the archive bit and
// without that record was written by another program (Wine writes hidden
// and system so but never the archive bit, which it reports on every
// file): the file hasn't been backed up by us and has archive set.
// Samba's binary form is taken as written. Where the file system refuses
// extended attributes, only read-only is kept: a change that asks for
// hidden or system there fails (ENOTSUP) once read-only is set as asked,
// and one that clears the archive bit succeeds without it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/host/volume/volume.h"

namespace host {

inline constexpr char kDosAttribName[] = "user.DOSATTRIB";
inline constexpr char kArchivedName[] = "user.ramix.archived";

// What a value says: the low eight attribute bits it holds, -1 when it
// isn't in either form; and whether they come from hex text alone. A
// binary value gives its attribute word, whatever its text says; a hex
// text followed by anything but a whole binary record gives the text's
// bits.
struct DosAttrib {
    int bits = -1;
    bool text = false;
};
DosAttrib read_dos_attrib(const char* value, std::size_t n);

// The value to store for the attributes bits. Read-only (0x01), hidden
// (0x02), system (0x04) and archive (0x20) are taken from bits; every
// other bit of the old attribute word is kept, except 0x80 ("normal",
// which means none of the others). had_old tells whether the entry holds
// a value at all; old_value is that value.
//
// Where the old value is Samba's binary form, the result is the same bytes
// with only the attribute word changed, and a non-empty text rewritten to
// match it: padded with zeros to its old length where the new word fits,
// else longer, with the header laid out again before the unchanged record.
// Anything else gives hex text, "0x%x" of the new word.
//
// Read-only is stored although it lives in the Unix permissions here:
// Samba (map readonly = no, its default) takes it only from the attribute
// word and never from the permissions, so the word must say what the
// permissions say for a Samba client to see what was set.
std::string encode_dos_attrib(std::string_view old_value, bool had_old, unsigned bits);

// The store described above.
const AttributeStore& dos_attrib_store();

}  // namespace host
