// Everything the host layer has read and kept, forgotten at once, so that
// the next call reads the environment and the process's working directory
// afresh: for tests, which set up one tree after another in one process.
// The programs read them once.
#pragma once

#include "platform/host/core/changes.h"
#include "platform/host/core/stamps.h"
#include "platform/host/lookup/dirs.h"
#include "platform/host/lookup/drives.h"
#include "platform/host/process/system.h"
#include "platform/host/searches/search.h"
#include "platform/host/volume/volume.h"

namespace host {

inline void reset_for_tests() {
    forget_drives();
    forget_directories();
    forget_untold_changes();
    forget_verify_flag();
    forget_volumes();
    forget_reported_directories();
    forget_local_times();
}

}  // namespace host
