// Host programs run by the interpreter: found in PATH, given their
// arguments translated, started in the interpreter's own process group
// (so that Ctrl-Break at the console reaches them as it reaches the
// interpreter) and waited for. No host shell is ever involved.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/shell/internal.h"
#include "platform/shell/parse.h"

namespace shell {

// The host path of the program a command's name stands for; empty when
// there is none. A name with a drive, a '\' or a '/' (but not one in
// front) is a DOS path, which must resolve to an executable file; one
// beginning with '/' is a host path. Any other name is looked for only in
// the absolute directories of PATH, never in the current directory: as
// given, then in lower case, then without a .EXE or .COM ending.
std::string find_program(const Word& name);

// The program's arguments, its name as given first. A DOS path becomes
// its host path (quoted or not, so that names with blanks can be given);
// a word with '*' or '?' outside quotes becomes the files and directories
// it matches in its directory (host paths when a directory is written),
// in name order, a name beginning with '-' as ./NAME, hidden and system
// entries left out; a pattern that matches nothing, and a quoted one,
// stays as written (see hidden_match). Anything else is passed as it is.
std::vector<std::string> program_arguments(const Command& command);

// A program that expands wildcards itself, as the ARC archiver does, would
// do so over the host's directory, where it sees what the systems hide. So
// a wildcard that matches none of the entries the systems show, but some
// they hide (hidden and system files, links, devices, names that clash in
// case), must not reach it as written: such a word is returned, and the
// command isn't run ("File not found"). Empty when there is none.
std::string hidden_match(const Command& command);

// Starts the program with io.in and io.out as its standard input and
// output (standard error is the interpreter's). 0 and the child's id, or
// the errno of the failure.
int start_program(const std::string& path, const std::vector<std::string>& argv, const Io& io, pid_t& pid);

// Waits for a child: its exit status, or 128 and the signal that ended it.
int wait_program(pid_t pid);

}  // namespace shell
