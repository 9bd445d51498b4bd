// Messages of the host layer on standard error.
#pragma once

#include <string>
#include <string_view>

namespace host {

// A piece of a message as the user may see it: control characters written
// as \x1b and the like, so that no name in the environment can drive the
// terminal, and text past 80 characters cut and marked with "…".
std::string shown(std::string_view text);

// Flushes standard output, then writes "ramix: ", the message and a line
// end on standard error.
void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace host
