// The write path: how every new content is written, the copy's
// destination (create_copy), the files the systems' open calls create or
// replace (open_entry) and so the interpreter's COPY, and the
// interpreter's output redirections (create_file).
//
// The new file has no name of its own until it is complete, and a file it
// replaces is never truncated or written into, so neither a source that
// the destination is a hard link of, nor a file outside the drive that it
// links to, is reached through it. Where the volume makes files without a
// name (volume.h, kUnnamedFiles) and reports write errors before the
// close (not kLateWriteErrors), it is made with O_TMPFILE in its directory
// and named at its close, its data and stamps complete: a new name is
// linked in (linkat); over an existing file it is linked under a
// temporary name and renamed over it, while that name still stands for
// the file replaced. Elsewhere it is made under a temporary name in its
// directory (names.h: an 8.3 name every volume accepts), marked hidden
// and system where the volume keeps attributes; at its close the mark
// goes, it is flushed under the verify flag, closed, checked (the close's
// result, its size), and only then renamed over the file replaced (again
// only while the name stands for it) or to its new name, never over a
// name that appeared meanwhile. Whatever fails, the temporary goes. So
// whatever ends the run, a name holds its old file or the whole new one;
// a temporary left behind is removed by the next run that lists its
// directory (remove_stale_temporaries, lookup/dirs.h). For entries/
// alone; the program's thread only.
#pragma once

#include <sys/stat.h>

#include "platform/host/core/descriptors.h"
#include "platform/host/entries/fileops.h"
#include "platform/host/lookup/paths.h"

namespace host {

// The inode number the handles get for a file without a name: no file
// has it, so no file found by a lookup is taken for that one.
inline constexpr ino_t kNoIdentity = 0;

// Opens new content for the name h names (path, as the open gave it), for
// writing with the access flags given: over the plain file h found where
// replaces is set, with that file's owner and permissions, else for h's
// missing last component.
OrErrno<UniqueFd> open_new_file(const HostPath& h, const DosPath& path, int access, bool replaces);

// Marks the files without a name that held's handles write and that are
// due to get the name h names (path as given), to be closed without it:
// true when there was one.
bool drop_new_files(const HandleTable& held, const DosPath& path, const HostPath& h);

// Closes fd where it writes new content, and rc gets the close's result:
// the file gets its name now, its close and checks done (after a flush to
// stable storage while the verify flag is on), unless it was dropped.
// False, with nothing done, for any other descriptor.
bool close_new_file(int fd, bool written, Status& rc);

// Closes fd where it is new content, which then never gets its name, and
// rc gets the close's result. False otherwise, with fd left open.
bool discard_new_file(int fd, Status& rc);

}  // namespace host
