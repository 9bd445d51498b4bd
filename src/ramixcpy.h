// The file copy primitive: docopyfile copies one file's contents and its
// date and time stamps into a destination it creates or replaces.
//
// The OS/2 build's routine is ramixcpy.cpp, over DOSCALLS; the DOS
// build's sits with its system routines (sys/dos/copyfile.cpp), over
// interrupt 21h. Both move the contents through one buffer of nearly
// 64 KiB, obtained at the first call and kept to the end of the run, and
// both leave the system's code of a failed step in errno (0 after a short
// write, where the system reported none).
//
// The destination is written under no name and gets its name when it is
// closed, complete, so that a run ended half way through a copy, however
// it ends, leaves the name as it was. A call that fails closes every file
// it opened before it returns, and deletes the destination it was writing
// while that is still open (results 3 and 4), which drops the partial
// copy and leaves what the name held. A source that changed while it was
// read gives result 3 with the sharing-violation code 32; Ctrl-Break ends
// a copy within one buffer with result 4 and code 0.
#pragma once

namespace ramix {

enum : int {
    CP_OK = 0,        // copied
    CP_NOSOURCE = 1,  // the source could not be opened
    CP_NODEST = 2,    // the destination could not be created or replaced
    CP_NOREAD = 3,    // a read, the query of the source's stamps or its close failed
    CP_NOWRITE = 4,   // a write, a short write, setting the stamps or the destination's close failed
    CP_NOMEM = 5,     // no copy buffer
};

int docopyfile(const char* source, const char* dest);

}  // namespace ramix
