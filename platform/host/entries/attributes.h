// The attribute bits of host entries.
//
//   read-only  the owner has no write permission
//   hidden, system, archive
//              the extended attribute user.DOSATTRIB, as Samba and Wine
//              keep it: hex text such as "0x22", or Samba's binary form
//              (see dosattrib.h). Without it a file has archive set, a
//              directory none of the three.
//   directory  a host directory
//   system     also every entry the systems can't have or a DOS path can't
//              name: symbolic links, devices, FIFOs, sockets, foreign names
//
// When the archive bit is cleared, the file's modification time and size
// are recorded beside it (user.ramix.archived); the bit counts as set again
// once either has changed, whoever changed the file. Hex text without the
// archive bit and without that record was written by another program
// (Wine never writes the bit): the file has archive set. Samba's binary
// form is taken as written.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/host/core/attrbits.h"
#include "platform/host/core/entrystat.h"
#include "platform/host/core/result.h"

namespace host {

inline constexpr char kDosAttribName[] = "user.DOSATTRIB";
inline constexpr char kArchivedName[] = "user.ramix.archived";

// The bits that a directory listing's type field (d_type) tells alone: a
// directory, or something that carries the system attribute whatever else
// holds (a link, a FIFO, a socket, a device).
unsigned listing_type_bits(unsigned char d_type);

// The bits that follow from the entry's type, permissions and name alone.
unsigned type_attributes(mode_t mode, std::string_view name);

// All bits of the entry name in the directory open as dirfd; base is the
// entry's own name (name itself, or its last component). With name "",
// the bits of the file open as dirfd itself (not an O_PATH descriptor).
unsigned entry_attributes(int dirfd, const char* name, std::string_view base, const EntryStat& st);

// The attributes of a DOS path (or why it wasn't found, found_status),
// and setting them: read-only through the permissions, hidden, system and
// archive through the extended attribute; other bits are ignored.
// Symbolic links and other system entries can't be changed (EACCES), nor
// can a drive's root. Where the file system refuses extended attributes,
// only read-only changes, without an error.
OrErrno<unsigned> get_attributes(std::string_view dos_path);
Status set_attributes(std::string_view dos_path, unsigned attributes);
// The same for the entry name of an open directory, whose lstat is st; the
// entry is reached without following a link and must still be the one st
// describes.
class OpenDir;
Status set_entry_attributes(const OpenDir& dir, const char* name, const struct stat& st, unsigned attributes);

// A file this process has just made and named (a copy, at its close):
// dos_path as DosPath::text spells it, st its stat, and it has no stored
// DOS attributes. A set_attributes of that very path that comes next and
// asks for what such a file has anyway is settled without looking at it
// again. Any other operation on files forgets it (forget_new_file).
void note_new_file(const std::string& dos_path, const struct stat& st);
void forget_new_file();

}  // namespace host
