// Opening, creating, renaming and removing entries as both systems allow
// it, whatever the host would allow (the program often runs as root).
//
// Every operation resolves its DOS path (paths.h), then acts relative to
// the open descriptor of the entry's directory and names only the entry's
// own name (openat with O_NOFOLLOW, unlinkat, mkdirat, renameat2), so that
// no symbolic link is ever followed and nothing outside the drive is
// reached. The directories on the way are those the drive's walk cursor
// keeps (dirs.h), and an entry the walk's search has just served is taken
// as the search described it (described.h). Otherwise, just before it
// acts, an operation checks that the name still stands for the entry it
// resolved; afterwards the lookups forget what it changed, except that
// what is known of a directory's names follows the removals from it
// (dirs.h, names_removed).
//
// Entries with the system attribute (links, devices, FIFOs, sockets, names
// equal but for case, and entries whose user.DOSATTRIB says system) are
// never opened, changed or removed: access denied.
//
// A call gives its value or the failure that left none, as the layer's
// error convention has it (README.md); a number below is the systems'
// code that the failure gives (code_of, errors.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

#include "platform/host/core/result.h"
#include "platform/host/core/stamps.h"
#include "platform/host/lookup/described.h"

namespace host {

enum class Access { kRead, kWrite, kReadWrite };

// Opens an existing file. A directory, a system entry (link, device,
// clash, ...) or a missing file can't be opened; for writing, neither can
// a read-only file. It gives a host descriptor (O_CLOEXEC).
OrErrno<int> open_file(std::string_view dos_path, Access access);

// Creates or replaces a file, for writing: the interpreter's output
// redirections. Refused with access denied over a read-only, hidden or
// system file, over a directory or a clash. The file is new content
// (open_entry): it has no name until close_file gives it
// dos_path, and the file it replaces is never emptied or written into;
// discard_file drops it, and the name keeps what it held. created tells
// whether no file had the name.
struct Created {
    int fd = -1;  // a host descriptor (O_CLOEXEC)
    bool created = false;
};
OrErrno<Created> create_file(std::string_view dos_path);

// Creates or replaces a file as create_file does, for a copy. It gives
// the file's descriptor.
OrErrno<int> create_copy(std::string_view dos_path);

class HandleTable;

// Removes a file: not a read-only one, a directory or a system entry.
// Hidden files may be removed, as on both systems. Where one of held's
// handles writes a file that has no name yet and is due to get this one
// (open_entry), it is that file that goes: the handle's close
// then gives it no name, and the name keeps what it holds.
Status remove_file(std::string_view dos_path, const HandleTable* held = nullptr);

// Renames a file or directory within its drive (17 across drives); the
// new name must not exist in any spelling (access denied otherwise), but
// an entry may be renamed to another spelling of its own name. Read-only
// and hidden entries may be renamed; system entries, a drive's root and
// a directory that is, or leads to, a drive's current directory may not.
Status rename_entry(std::string_view from, std::string_view to);

// Makes a directory: access denied where any entry of that name exists,
// seen or not; path not found when its parent is missing.
Status make_dir(std::string_view dos_path);

// Removes an empty directory: not a drive's root, not the root or current
// directory of any drive, not one that holds anything (system entries
// included), not a read-only one and not a system entry itself: access
// denied. Path not found when it is missing or a plain file.
Status remove_dir(std::string_view dos_path);

// Sets a file's modification and access times from a DOS stamp (local
// time); invalid parameter for words that hold no date.
Status set_file_stamp(int fd, DosStamp stamp);

// How the systems' open calls open a file: what to do where it exists and
// where it doesn't, and what they did.
enum class IfExists { kFail, kOpen, kReplace };
enum class IfMissing { kFail, kCreate };
enum class Opened { kExisted, kCreated, kReplaced };

// Sharing with other programs, as far as the host can tell it: with
// kDenyWriters the open fails with sharing violation (32) while another
// process holds the file open for writing (see held_for_writing). The
// other sharing modes of the systems have no host counterpart.
enum class Share { kAny, kDenyWriters };

// What a system's open call asks for.
struct OpenRequest {
    Access access = Access::kRead;
    IfExists if_exists = IfExists::kOpen;
    IfMissing if_missing = IfMissing::kFail;
    Share share = Share::kAny;
    // The files the program holds open through its system's handles: one
    // that clashes with the request (HandleTable::conflicts) gives sharing
    // violation, so that the program can't empty a file it is reading,
    // whatever names the two opens used.
    const HandleTable* held = nullptr;
};

struct OpenResult {
    int fd = -1;  // a host descriptor (O_CLOEXEC)
    Opened opened = Opened::kExisted;
    dev_t dev = 0;  // the file opened
    ino_t ino = 0;
};

// Opens dos_path as the systems' open calls do. An existing file is
// opened, replaced (by an empty file) or refused (kFileExists); a missing
// one created or refused (kFileNotFound). The refusals of open_file and
// create_file hold: no directory, system entry or clash is opened; no
// read-only file for writing; no read-only or hidden file replaced.
// Replacing needs write access (kInvalidParameter otherwise). A file
// replaced, or made by a request that refuses an existing one, is new
// content (newfile.h): it has no name until close_file gives it one,
// complete, with the owner and permissions of the file it replaces, which
// is never emptied or written into; a name that another program made
// meanwhile is not replaced (access denied at the close).
OrErrno<OpenResult> open_entry(std::string_view dos_path, const OpenRequest& request);

// Whether another process holds the file open as fd for writing: a read
// lease (F_SETLEASE, F_RDLCK), taken and given back at once, can't be had
// then. fd must be open for reading only. Where the host refuses leases
// (not the file's owner, a file system without them, leases turned off)
// nothing can be told, and the answer is no.
bool held_for_writing(int fd);

// Reads from the file's position until size bytes have come or the file
// ends: it gives how many came. A file opened denying writers that has
// changed since its open (its size or change time differs: another
// program wrote it, as the host can't stop it) gives sharing violation
// (32) at its end rather than 0 bytes. Such a file read up to the size it
// had at the open (when that was more than nothing), and unchanged, is at
// its end without another read of it.
OrErrno<std::size_t> read_file(int fd, void* buffer, std::size_t size);

// How many reads read_file has found at the end without reading: for
// tests and measurements.
std::uint64_t reads_spared_at_end();

// Writes size bytes at the file's position: put is what the file took. A
// full disk is no failure here, as both systems report it: put falls
// short. Any other failure is reported, with put the bytes written before,
// which the systems report with it.
Status write_file(int fd, const void* buffer, std::size_t size, std::size_t& put);

// Sets the file's size: cut, or extended with zeros.
Status set_file_size(int fd, std::uint64_t size);

// Cuts or extends the file at its position (what a DOS write of no bytes
// does).
Status set_size_at_position(int fd);

// What the systems' file-status query tells of an open file: its figures
// (described.h), its size and its attributes. Its creation stamp is the
// volume's creation time where the stat gives none but the volume keeps
// one (NTFS through ntfs-3g).
struct FileStatus : FoundFigures {
    std::uint64_t size = 0;
    unsigned attributes = 0;
};
OrErrno<FileStatus> file_status(int fd);

// Sets a file's last-access and modification times from DOS stamps (local
// time), and its creation time where the volume keeps one that can be set
// (NTFS through ntfs-3g); a null stamp leaves its time as it is. Elsewhere
// the host keeps no birth time that could be set, and created is passed
// over. Invalid parameter for words that hold no date.
Status set_file_times(int fd, const DosStamp* accessed, const DosStamp* written, const DosStamp* created = nullptr);

// Flushes what was written to the file to stable storage; a failure is a
// write fault.
Status flush_file(int fd);

// Closes a file opened above; while the verify flag is on, a file written
// is flushed to stable storage first, and a failure to do so is reported
// (as a write fault) rather than lost. A file without a name gets its
// name now (open_entry); one whose name was removed meanwhile
// (remove_file) is closed without it. When it can't get its name, it is
// dropped and the failure reported.
Status close_file(int fd, bool written);

// Whether the file open as fd is one without a name yet, due to get one
// at its close.
bool has_no_name(int fd);

// Closes fd without flushing it and removes the file dos_path, but only
// while that name still stands for the file open as fd: for a caller that
// created or truncated a file and couldn't finish writing it, so that no
// half-written file is left looking whole. Read-only doesn't stop it. A
// file without a name is just closed: what the name holds stays.
Status discard_file(std::string_view dos_path, int fd);

}  // namespace host
