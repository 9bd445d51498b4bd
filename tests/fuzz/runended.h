// The program's routines end the run (fatalerr, usage) where an input is
// refused. Under a harness that feeds input after input to one process,
// that end comes back as an exception instead, caught here, so the next
// input starts in the same process.
#pragma once

#include "ramix/report.h"

namespace fuzzsupport {

struct RunEnded {
    int status;
};

// Runs routine; false when the run would have ended inside it.
template <class Routine>
bool runs_through(Routine&& routine) {
    ramix::setrunender([](int status) { throw RunEnded{status}; });
    try {
        routine();
        return true;
    } catch (const RunEnded&) {
        return false;
    }
}

}  // namespace fuzzsupport
