// Messages of the host layer on standard error.
#pragma once

#include <string>
#include <string_view>

namespace host {

// Text as a message shows it.
std::string shown(std::string_view text);

// Flushes standard output, then writes "ramix: ", the message and a line
// end on standard error.
void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace host
