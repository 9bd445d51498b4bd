// The cause that a message of a failure adds after the path it names.
#pragma once

#include <string>

namespace ramix {

// " (read-only)": the cause of the last file operation that failed, in
// parentheses after a blank; empty when the system can't tell one. Taken
// right after the failure, before any other file operation.
std::string because();

}  // namespace ramix
