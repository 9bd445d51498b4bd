// Carrying out one command line: its redirections, the commands of its
// pipe, internal or host programs, and their statuses.
#pragma once

#include <string_view>

namespace shell {

// Runs the line and returns the status of its last command: 0 or 1 for an
// internal command, a host program's own exit status (128 and the signal
// when one ended it), 1 for a command that could not be run. Ctrl-Break
// during the line leaves interrupted set (io.h); the caller then ends as
// interrupted.
int run_line(std::string_view line);

}  // namespace shell
