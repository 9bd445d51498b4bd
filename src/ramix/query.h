// The per-file question of /Q, and the console input it and the delete
// dialogue read.
#pragma once

namespace ramix {

// Asks the question (format with one "%s", filled with the path in text)
// on standard output and reads the answer: 1 to go ahead, 0 to skip the
// file. Without /Q it says 1 at once. The answer A clears /Q for the rest
// of the run; Q, and the end of the input, set the verify state back and
// end the run with "exit".
int doquery(const char* format, const char* text) __attribute__((format(printf, 1, 0)));

// One character from the buffered standard input, EOF at its end (or when
// it can't be read). Ctrl-Break during the wait ends the run.
int inchar();

}  // namespace ramix
