// The attribute bits of host entries: what an entry's type, permissions
// and name give (a directory; system for every entry the systems can't
// have or a DOS path can't name: symbolic links, devices, FIFOs, sockets,
// foreign names), and what its volume's attribute store keeps (volume.h;
// read-only in the owner's write permission, hidden, system and archive
// in user.DOSATTRIB, see dosattrib.h).
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "platform/host/core/attrbits.h"
#include "platform/host/core/entrystat.h"
#include "platform/host/core/result.h"

namespace host {

// The bits that a directory listing's type field (d_type) tells alone: a
// directory, or something that carries the system attribute whatever else
// holds (a link, a FIFO, a socket, a device).
unsigned listing_type_bits(unsigned char d_type);

// All bits of the entry name in the directory open as dirfd; base is the
// entry's own name (name itself, or its last component). With name "",
// the bits of the file open as dirfd itself (not an O_PATH descriptor).
unsigned entry_attributes(int dirfd, const char* name, std::string_view base, const EntryStat& st);

// The attributes of a DOS path (or why it wasn't found, found_status),
// and setting them through the volume's attribute store; other bits are
// ignored. Symbolic links and other system entries can't be changed
// (EACCES), nor can a drive's root. Where the file system refuses
// extended attributes, only read-only changes: asking for hidden or
// system there fails (ENOTSUP), clearing the archive bit doesn't.
OrErrno<unsigned> get_attributes(std::string_view dos_path);
Status set_attributes(std::string_view dos_path, unsigned attributes);

// Gives the file a DOS path names the permissions of a file this process
// makes (0666 less the umask), its owner's write permission, which is
// read-only, as it was: for a file that another program made and named
// for the program, as an archiver renames its temporary file, readable by
// its owner alone, into place. Only a plain file is changed (EACCES for
// anything else), reached without following a link.
Status give_default_mode(std::string_view dos_path);

// A file this process has just made and named (a copy, at its close):
// dos_path as DosPath::text spells it, st its stat, and it has no stored
// DOS attributes. A set_attributes of that very path that comes next,
// with no change made in between (changes.h), and asks for what such a
// file has anyway is settled without looking at it again.
void note_new_file(const std::string& dos_path, const struct stat& st);

}  // namespace host
