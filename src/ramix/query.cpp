#include "ramix/query.h"

#include <cerrno>
#include <cstdio>

#include "ramix/globals.h"
#include "ramix/report.h"
#include "sys/sys.h"

namespace ramix {

namespace {

// The orderly way out of a question: verify as it was found, then "exit".
[[noreturn]] void quit() {
    sys::setverify(oldverify);
    fatalerr("exit");
}

}  // namespace

int inchar() {
    for (;;) {
        errno = 0;
        int c = std::getchar();
        if (c != EOF) return c;
        // The interrupt handler breaks the wait off; so may a signal that
        // means nothing here, and then the wait goes on.
        checkbreak();
        if (!std::ferror(stdin) || errno != EINTR) return EOF;
        std::clearerr(stdin);
    }
}

int doquery(const char* format, const char* text) {
    if (!(switches & SW_Q)) return 1;
    std::printf(format, shown(text).c_str());
    // The question must be seen before the wait; and where it can't be
    // written at all, no answer is read for it.
    std::fflush(stdout);
    checkbreak();
    for (;;) {
        switch (inchar()) {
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
                switches = static_cast<std::uint16_t>(switches & ~SW_Q);
                return 1;
            case 'Q':
            case 'q':
                std::printf("QUIT\n");
                quit();
            case EOF:
                // No answer will come: nothing more is done without one.
                std::printf("\n");
                quit();
            default:
                break;  // anything else, line ends included, is passed over
        }
    }
}

}  // namespace ramix
