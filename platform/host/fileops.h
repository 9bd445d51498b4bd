// Opening, creating, renaming and removing entries as both systems allow
// it, whatever the host would allow (the program often runs as root).
//
// Every operation resolves its DOS path (paths.h), then acts relative to
// the open descriptor of the entry's directory and names only the entry's
// own name (openat with O_NOFOLLOW, unlinkat, mkdirat, renameat2), so that
// no symbolic link is ever followed and nothing outside the drive is
// reached. Each operation has the lookup open every directory on the way
// afresh from the drive's root, so that a directory moved away or swapped
// for a link since it was last opened leads nowhere; just before it acts it
// checks that the name still stands for the entry it resolved; afterwards
// the lookups forget what it changed.
//
// Entries with the system attribute (links, devices, FIFOs, sockets, names
// equal but for case, and entries whose user.DOSATTRIB says system) are
// never opened, changed or removed: access denied.
//
// Results are the systems' codes: 0, 2 file not found, 3 path not found,
// 5 access denied, 17 not the same device, 29 write fault, 32 sharing
// violation, ... (errors.h).
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/host/stamps.h"

namespace host {

enum class Access { kRead, kWrite, kReadWrite };

// Opens an existing file. A directory, a system entry (link, device,
// clash, ...) or a missing file can't be opened; for writing, neither can
// a read-only file. fd gets a host descriptor (O_CLOEXEC), -1 on failure.
int open_file(std::string_view dos_path, Access access, int& fd);

// Creates a file, or truncates an existing one, for writing. Refused with
// access denied over a read-only, hidden or system file, over a directory
// or a clash; an existing file is truncated only once it is known to be
// the plain file that was resolved. created tells whether the file is new,
// so that a caller that can't finish may remove exactly what it made
// (discard_file).
int create_file(std::string_view dos_path, int& fd, bool& created);

// Removes a file: not a read-only one, a directory or a system entry.
// Hidden files may be removed, as on both systems.
int remove_file(std::string_view dos_path);

// Renames a file or directory within its drive (17 across drives); the
// new name must not exist in any spelling (access denied otherwise), but
// an entry may be renamed to another spelling of its own name. Read-only
// and hidden entries may be renamed; system entries, a drive's root and
// a directory that is, or leads to, a drive's current directory may not.
int rename_entry(std::string_view from, std::string_view to);

// Makes a directory: access denied where any entry of that name exists,
// seen or not; path not found when its parent is missing.
int make_dir(std::string_view dos_path);

// Removes an empty directory: not a drive's root, not the root or current
// directory of any drive, not one that holds anything (system entries
// included), not a read-only one and not a system entry itself: access
// denied. Path not found when it is missing or a plain file.
int remove_dir(std::string_view dos_path);

// Sets a file's modification and access times from a DOS stamp (local
// time); invalid parameter for words that hold no date.
int set_file_stamp(int fd, DosStamp stamp);

// Closes a file opened above; while the verify flag is on, a file written
// is flushed to stable storage first, and a failure to do so is reported
// (as a write fault) rather than lost.
int close_file(int fd, bool written);

// Closes fd without flushing it and removes the file dos_path, but only
// while that name still stands for the file open as fd: for a caller that
// created or truncated a file and couldn't finish writing it, so that no
// half-written file is left looking whole. Read-only doesn't stop it.
int discard_file(std::string_view dos_path, int fd);

}  // namespace host
