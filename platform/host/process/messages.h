// Messages of the host layer on standard error, in the program's own form.
#pragma once

#include <string>
#include <string_view>

namespace host {

// An argument or a name as a message shows it, so that nothing a user
// typed or a file is called can drive the terminal: control characters
// (C0, DEL, and C1 written in UTF-8) and bytes that are no part of a
// valid UTF-8 character are written as "\x1b" (two lower-case hex digits
// a byte). The text is shown whole, however long, so that a message always
// names the very file or argument it is about. Backslashes stay as they
// are: DOS paths are full of them.
std::string shown(std::string_view text);

// Writes what stdout holds, then "ramix: ", the message and a line end on
// standard error. Arguments that come from a user or a file name go
// through shown() first.
void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace host
