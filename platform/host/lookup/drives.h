// The drives: which host directory each drive letter stands for, which
// drive is current, and each drive's current directory.
//
// The map comes from RAMIX_DRIVES, read once, on first use: entries
// separated by ';', each L=HOSTDIR or L=HOSTDIR:\DIR (DIR being the
// drive's current directory at start). Only an unset variable means C=/;
// set but empty, it is a map that names no drive, and an error.
//
// A map is used only when every drive can serve: its host directory must
// be a directory itself (not a link to one, a file, a FIFO...), and the
// current directory it gives must exist as a directory on the drive, also
// on the drive that the working directory then makes current. Links
// higher up in a host directory's path are the user's own set-up: they
// are resolved, and the drive's root is the real path. A host directory
// holding ':' (which would make "HOSTDIR:\DIR" ambiguous) or ending in a
// blank (almost always a slip) is refused, as is a current directory
// holding ':', another character no DOS name holds or a control
// character. A map with any fault maps no drive at all, and the process
// stays where it is; drive_map_error() says which entry is at fault.
// The current drive is the one whose host directory holds the process's
// working directory (the longest match); its current directory is the
// rest of that path. When no drive holds it, the current drive is the
// first entry, at its current directory, and the process moves there.
//
// Drives are numbered 0 for A to 25 for Z here; the callers convert from
// their systems' numbering.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/core/result.h"

namespace host {

constexpr int kDriveLetters = 26;

// One entry of a drive map as written.
struct DriveSpec {
    int drive = 0;                  // 0 is A
    std::string root;               // absolute host directory, no trailing '/' (but "/")
    std::vector<std::string> cwd;   // current directory at start, by component
};

// A map as read: its entries, or the message that names the entry at
// fault (and no entries).
struct DriveMap {
    std::vector<DriveSpec> specs;
    std::string error;  // empty when the map can be read
    bool ok() const { return error.empty(); }
};

// Reads a map, without looking at the host. It is at fault when the text
// is empty or names no drive, an entry isn't a letter, '=' and an
// absolute host directory, a letter comes twice, a host directory holds
// ':' or ends in a blank, or a current directory holds a character no DOS
// name can hold. Empty entries (";;", a trailing ';') are passed over.
// Control characters in the message are escaped (\x1b); the text is shown
// whole.
DriveMap parse_drive_map(std::string_view text);

// What is wrong with the environment's map, or nullptr: what
// parse_drive_map says, or which drive's host directory or current
// directory isn't there as a directory. A map that can't serve gives no
// drives at all.
const char* drive_map_error();

// The map as a message says it, in the map's order, each drive with its
// real host directory: "RAMIX_DRIVES maps C: to /srv/c and X: to /srv/x",
// or "RAMIX_DRIVES is not set, so only C: is mapped, to /". Control
// characters are escaped (\x1b).
std::string drive_map_text();

// An argument that may be a host path typed as to a host program: where it
// names an existing host directory (links resolved), what a message says
// of it: "/usr/share/doc/git is a host folder; under RAMIX_DRIVES it is
// C:\USR\SHARE\DOC\GIT" (the mapped drive whose root holds its real path,
// the longest match), or that it lies on no drive and what the map is, or
// why no DOS path names it. Empty where it names no host directory.
std::string host_folder_text(std::string_view argument);

struct Drive {
    std::string root;               // host directory (real path when it exists)
    std::vector<std::string> cwd;   // current directory below the root, as spelled
};

// The drive, or nullptr when the map doesn't name it.
const Drive* drive(int index);
bool drive_mapped(int index);
int current_drive();                // 0 is A
int last_drive();                   // highest mapped letter, 1 is A; 0 with no drives
std::uint32_t drive_bitmap();       // bit 0 is A

// A drive's current directory without its leading backslash: "WORK\SUB",
// "" at the root.
std::string current_dir_text(int index);

// Makes a mapped drive current (ENODEV otherwise) and moves the process
// into its current directory. Where the process can't move there (the
// directory is gone, or the host won't let it in) the drive isn't
// selected, and the failure says why.
Status select_drive(int index);

// Makes a DOS path its drive's current directory. It must resolve to an
// existing directory (a symbolic link is not one): ENOTDIR otherwise.
// When the drive is the current one, the process moves there too, so
// children inherit it; where the host won't let it in, nothing changes
// (the host's failure).
Status change_dir(std::string_view dos_path);

// Allocation data of a drive's file system: 512-byte sectors, as many to
// a unit as fit in its fragment size.
struct FsInfo {
    std::uint32_t sectors_per_unit = 0;
    std::uint32_t bytes_per_sector = 512;
    std::uint64_t units = 0;
    std::uint64_t units_free = 0;
    std::uint32_t fs_id = 0;
};
// ENODEV for an unmapped letter, ENXIO when the drive's host directory
// can't be examined.
OrErrno<FsInfo> fs_info(int index);

// Forgets the drive map and the current drive and directories, so that
// the next call reads the environment and the process's working directory
// afresh (for tests).
void forget_drives();

}  // namespace host
