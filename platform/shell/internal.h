// The commands the interpreter carries out itself, as COMMAND.COM and
// CMD.EXE do, without regard to case: ECHO, TYPE, COPY, DEL and ERASE,
// REN and RENAME, MD and MKDIR, RD and RMDIR. File names are DOS paths,
// reached through the host layer, so the systems' rules hold: no link is
// followed, hidden and system files are not found by a name or a
// wildcard, and read-only ones are neither deleted nor overwritten.
#pragma once

#include <string>
#include <string_view>

#include "platform/shell/parse.h"

namespace shell {

struct Io {
    int in = 0;
    int out = 1;
};

// Whether the command's name is one of the internal commands.
bool is_internal(const Command& command);

// Runs an internal command: 0 when it did all it was asked, 1 when it
// reported something it did not do.
int run_internal(const Command& command, const Io& io);

// Whether the internal command reads the very file that target names
// (by whatever name or drive letter): TYPE, for any of the files it
// shows. Its output can't be redirected there, since it would empty the
// file before reading it, or append to it without end.
bool reads_entry(const Command& command, std::string_view target);

// The name that a REN or COPY wildcard template gives a file: each '?'
// takes the file's character at that place, '*' the rest of the file's
// name (before the dot when the template has one, or of the extension
// after it); other characters stand for themselves. "*.BAK" on
// "NOTES.TXT" gives "NOTES.BAK", "?X*" on "ABC" gives "AXC".
std::string apply_template(std::string_view pattern, std::string_view name);

}  // namespace shell
