/*
 * Turns the system's failure cause, when there is one, into a message suffix.
 */
#include "ramix/cause.h"

#include "sys/sys.h"

namespace ramix {

std::string because() {
    const char* cause = sys::failcause();
    if (cause == nullptr || *cause == '\0') return {};
    return std::string(" (") + cause + ")";
}

}  // namespace ramix
