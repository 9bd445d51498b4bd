// Opening, creating, renaming and removing entries as both systems allow
// it, whatever the host would allow (the program often runs as root).
//
// Every operation resolves its DOS path (paths.h), then acts relative to
// the open descriptor of the entry's directory and names only the entry's
// own name (openat with O_NOFOLLOW, unlinkat, mkdirat, renameat), so that
// no symbolic link is ever followed and nothing outside the drive is
// reached. What the operations change, they make the lookups forget.
//
// Results are the systems' codes: 0, 2 file not found, 3 path not found,
// 5 access denied, 17 not the same device, ... (errors.h).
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
// or a clash. created tells whether the file is new, so that a caller
// that can't finish may remove exactly what it made.
int create_file(std::string_view dos_path, int& fd, bool& created);

// Removes a file: not a read-only one, a directory or a system entry.
int remove_file(std::string_view dos_path);

// Renames a file or directory within its drive (17 across drives); the
// new name must not exist in any spelling (access denied otherwise).
int rename_entry(std::string_view from, std::string_view to);

// Makes a directory: access denied where any entry of that name exists,
// seen or not; path not found when its parent is missing.
int make_dir(std::string_view dos_path);

// Removes an empty directory: not a drive's root, not the current
// directory of any drive, not one that holds anything (system entries
// included), and not a system entry itself. Access denied otherwise.
int remove_dir(std::string_view dos_path);

// Sets a file's modification and access times from a DOS stamp (local time).
int set_file_stamp(int fd, DosStamp stamp);

// Closes a file opened above; while the verify flag is on, a file written
// is flushed to stable storage first, and a failure to do so is reported
// (as a write fault) rather than lost.
int close_file(int fd, bool written);

}  // namespace host
