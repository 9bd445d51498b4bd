// The command interpreter behind both builds' system(): where it is found
// and how one command line is run through it.
//
// The interpreter is never taken from the current directory. The archive
// command makes every directory of the tree current in turn, so a
// cmd.exe planted anywhere in the tree would otherwise run.
#pragma once

#include <string>
#include <string_view>

#include "platform/host/core/result.h"

namespace host {

// What the lookup goes by.
struct InterpreterPlaces {
    const char* comspec = nullptr;  // the environment's COMSPEC; nullptr when unset
    std::string_view name;          // the build's interpreter: "cmd.exe", "command.com"
    std::string program_dir;        // the running program's folder; empty when unknown
    const char* path = nullptr;     // the environment's PATH; nullptr when unset
};

// The places of this process: its COMSPEC and PATH, and the folder of its
// own executable (/proc/self/exe).
InterpreterPlaces interpreter_places(std::string_view name);

// The interpreter to start, as a host path:
//  1. COMSPEC, when it is an absolute host path that names an existing file;
//  2. name in program_dir;
//  3. name in program_dir/../libexec/ramix (where the install step puts it);
//  4. name in each folder of PATH in turn (':' separated, read whole).
// In 2 to 4 only an executable file counts. A relative COMSPEC, and empty
// or relative folders of PATH, would be read in the current directory, so
// they count as nothing. "" when no place has one.
std::string find_interpreter(const InterpreterPlaces& places);

// Where find_interpreter looked, as a message says it.
std::string describe_lookup(const InterpreterPlaces& places);

// Runs line through the build's interpreter (name) as system() does, and
// waits until it has ended.
// - The interpreter gets the arguments {interpreter, "/c", line} and is
//   started directly, never through a host shell, in the program's own
//   process group, so that Ctrl-Break reaches it as well.
// - Standard output is flushed first, so that output stays in order.
// - The child's environment is the program's, with VERIFY=ON or
//   VERIFY=OFF as the verify flag stands.
// - A Ctrl-Break during the wait doesn't end the wait: the child is
//   waited for until it has really ended; the caller looks for the break.
// - The hooks registered (on_child_run) run before the start and after the
//   end.
// Gives the child's wait status, as system() does, or the errno of why no
// interpreter could be started (ENOENT when none was found) or waited
// for; the first time one can't be started, standard error says why,
// naming where it was looked for.
// With line nullptr nothing is run: nonzero when an interpreter is there.
OrErrno<int> run_interpreter(std::string_view name, const char* line);

// What the parts above need done around a child's run: before_start just
// before the interpreter starts (the files the program removed are freed,
// so that the child finds their room; what was noted of a file just made
// is forgotten), after_end once it has ended (everything known of
// directories is forgotten, since the child may have changed any of them).
// Either may be null. Each part registers its own once, as it first keeps
// something a child's run concerns; at most a few, for the life of the
// process.
struct ChildHooks {
    void (*before_start)();
    void (*after_end)();
};
void on_child_run(const ChildHooks& hooks);

}  // namespace host
