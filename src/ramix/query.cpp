#include "ramix/query.h"

#include <cerrno>
#include <cstdio>

#include "ramix/globals.h"
#include "ramix/report.h"
#include "sys/sys.h"

namespace ramix {

namespace {

// The answer Q, and an input that has ended before any answer: the
// verify state set back, then the run's orderly end.
[[noreturn]] void quit() {
    sys::setverify(oldverify);
    fatalerr("exit");
}

}  // namespace

int doquery(const char* format, const char* text) {
    if (!(switches & SW_Q)) return 1;
    std::printf(format, text);
    // The question must be seen before the program waits.
    std::fflush(stdout);
    for (;;) {
        errno = 0;
        int c = std::getchar();
        if (c == EOF) {
            bool broken = std::ferror(stdin) && errno == EINTR;
            // A Ctrl-Break breaks the wait off; it ends the run here.
            checkbreak();
            if (broken) {
                std::clearerr(stdin);
                continue;
            }
            quit();
        }
        switch (c) {
            case 'Y':
            case 'y':
                std::printf("YES\n");
                return 1;
            case 'N':
            case 'n':
                std::printf("NO\n");
                return 0;
            case 'A':
            case 'a':
                std::printf("ALL\n");
                switches &= static_cast<std::uint16_t>(~SW_Q);
                return 1;
            case 'Q':
            case 'q':
                std::printf("QUIT\n");
                quit();
            default:
                break;
        }
    }
}

}  // namespace ramix
