// Errors, the usage text and Ctrl-Break.
#pragma once

#include <cstddef>
#include <string_view>

namespace ramix {

// "ramix: ", the message, a line end, on standard error, after what
// standard output holds; then status 1.
[[noreturn]] void fatalerr(const char* format, ...) __attribute__((format(printf, 1, 2)));
#if RAMIX_OS2
// The same, without ending the run.
void printerr(const char* format, ...) __attribute__((format(printf, 1, 2)));
#endif
[[noreturn]] void usage();

// The handler of the interrupt signal.
void inthndlr(int signal);
// Ends the run in order when Ctrl-Break was pressed since the last look,
// or when standard output could not be written: that is reported
// ("could not write standard output: <reason>"), a reader that went away
// ends the run quietly. Status 1 either way. Called wherever the program
// can stop cleanly.
void checkbreak();

// Copies text into a fixed buffer, ending the run with a message that
// names the text and the limit when it doesn't fit.
void copybounded(char* buffer, std::size_t size, std::string_view text, const char* what);
template <std::size_t N>
void copybounded(char (&buffer)[N], std::string_view text, const char* what) {
    copybounded(buffer, N, text, what);
}

}  // namespace ramix
