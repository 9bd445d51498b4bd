// The DOS build's own C-library functions that speak DOS paths; the
// rest, the same in both builds, are platform/clib/clib.h.
#pragma once

namespace dos {

// The current directory of the current drive as a full path ("C:\WORK",
// "C:\" at a root). Returns buffer, or nullptr with errno ERANGE when the
// path and its terminator need more than size bytes.
char* getcwd(char* buffer, int size);

// Runs a command line through the command interpreter (clib::system).
// The DOS build's interpreter is command.com.
int system(const char* line);

}  // namespace dos
