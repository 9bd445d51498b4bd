// The OS/2 build's own C-library functions that speak DOS paths; the
// rest, the same in both builds, are platform/clib/clib.h.
#pragma once

namespace os2 {

// The current directory of the current drive as a full path ("C:\WORK",
// "C:\" at a root). Returns buffer, or nullptr with errno ERANGE when the
// path and its terminator need more than size bytes.
char* getcwd(char* buffer, int size);

// Runs a command line through the command interpreter (clib::system).
// The OS/2 build runs in protected mode, so its interpreter is cmd.exe.
int system(const char* line);

}  // namespace os2
