// The command line: switch tables and the argument loop.
#pragma once

#include <cstdint>

namespace ramix {

struct switchname {
    const char* name;
    std::uint16_t bit;
};

extern const switchname switchnames[];
extern const switchname switchnames2[];

// The bit of the table's entry named name (case ignored), or 0.
std::uint16_t assoc(const char* name, const switchname* table);

// ORs the bits of the names in text ("/A/V", "//DIR") into the switch
// masks; an unknown name ends the run. argument: text is a whole argument
// of the command line, which may be a host path.
void setswitches(const char* text, bool argument = false);

// "--help" or "/?" as the only argument writes the banner and the usage
// text to standard output, "--version" the banner; the run then ends with
// status 0. Any other command line returns at once.
void helpversion(int argc, char** argv);

// Reads every argument after the program's name: switch arguments, the
// three macro options and up to two paths. An argument beginning with
// "--" ends the run as an unknown switch.
void readargs(int argc, char** argv);

}  // namespace ramix
