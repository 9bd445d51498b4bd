// The progress line of a long copy. While a file's copy goes on for longer
// than the system's threshold, standard error shows one status line (what
// has been copied of the size, the percentage, the rate), rewritten in
// place at most ten times a second and erased when the file is done or
// before any message. Only on a terminal, and never under /QUIET or
// /SILENT.
//
// The copy calls begin before a file, advance after every buffer it has
// written and end when the file is over, whatever the outcome. Without a
// terminal advance costs one test; with one, the clock is read from the
// second buffer on, so a file of one buffer costs nothing more.
#pragma once

#include <cstdint>
#include <string>

namespace ramix::progress {

// A file of size bytes is about to be copied.
void begin(std::uint64_t size);
// Another bytes of it have been written.
void advance(std::uint64_t bytes);
// The file's copy is over: its line, if shown, is erased.
void end();
// Erases the line, if shown, so that a message can take its place; the
// next advance shows it again.
void clear();

// The status line: copied of size, the percentage, and the rate of moved
// bytes in elapsed milliseconds (left out when elapsed is 0). A copy that
// has outgrown its size shows what was copied alone.
std::string line(std::uint64_t copied, std::uint64_t size, std::uint64_t moved, std::uint64_t elapsed);

}  // namespace ramix::progress
