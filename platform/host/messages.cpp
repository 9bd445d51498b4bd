#include "platform/host/messages.h"

#include <cstdarg>
#include <cstdio>

namespace host {

std::string shown(std::string_view text) { return std::string(text); }

void warn(const char* format, ...) {
    std::fflush(stdout);
    std::va_list args;
    va_start(args, format);
    std::fputs("ramix: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputs("\n", stderr);
    va_end(args);
}

}  // namespace host
