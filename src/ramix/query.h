// The per-file question of /Q.
#pragma once

namespace ramix {

// Without /Q: 1 at once. With it: writes the question (format filled with
// text) and reads one answer from standard input: Y gives 1, N 0, A 1 and
// no more questions for the rest of the run, Q ends the run.
int doquery(const char* format, const char* text);

}  // namespace ramix
