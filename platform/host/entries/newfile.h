// The write path: how every new content is written, the copy's
// destination (create_copy), the files the systems' open calls create or
// replace (OpenRequest::unnamed) and so the interpreter's COPY.
//
// The new file has no name until it is complete, and a file it replaces
// is never truncated or written into. Where the volume makes files
// without a name (volume.h, kUnnamedFiles), it is made with O_TMPFILE in
// its directory and named at its close, its data and stamps complete: a
// new name is linked in (linkat); over an existing file it is linked under
// a temporary name and renamed over it, while that name still stands for
// the file replaced. So whatever ends the run, a name holds its old file
// or the whole new one. Where the volume makes none, the file is made or
// emptied under its name, as any create or replace (open.cpp), and a close
// that fails removes it. For entries/ alone; the program's thread only.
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
// missing last component. An empty descriptor where the volume makes no
// file without a name: the caller then makes or empties the file under
// its name, and tells so (written_in_place).
OrErrno<UniqueFd> open_new_file(const HostPath& h, const DosPath& path, int access, bool replaces);

// fd, opened for new content, is the file h names, made or emptied under
// that name where no file without a name could be made; st describes it.
void written_in_place(int fd, const HostPath& h, const struct stat& st);

// Marks the files without a name that held's handles write and that are
// due to get the name h names (path as given), to be closed without it:
// true when there was one.
bool drop_new_files(const HandleTable& held, const DosPath& path, const HostPath& h);

// Closes fd where it writes new content, and rc gets the close's result:
// a file without a name gets it now (after a flush to stable storage
// while the verify flag is on), unless it was dropped; one written in
// place goes again when its close fails. False, with nothing done, for
// any other descriptor.
bool close_new_file(int fd, bool written, Status& rc);

// Closes fd without a name where it is new content that has none, and rc
// gets the close's result. False otherwise, with fd left open; what was
// kept of new content written in place is forgotten.
bool discard_new_file(int fd, Status& rc);

}  // namespace host
