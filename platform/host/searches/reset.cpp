/*
 * Resets the host layer purely by delegation, one forget call per kind of remembered state, and
 * keeps no state here.
 */
#include "platform/host/searches/reset.h"

#include "platform/host/core/changes.h"
#include "platform/host/core/stamps.h"
#include "platform/host/lookup/dirs.h"
#include "platform/host/lookup/drives.h"
#include "platform/host/process/system.h"
#include "platform/host/searches/search.h"
#include "platform/host/volume/volume.h"

namespace host {

void reset_for_tests() {
    forget_drives();
    forget_directories();
    forget_untold_changes();
    forget_verify_flag();
    forget_volumes();
    // Directories already warned about can be reported again; the passed-over counts are not reset
    // and carry on.
    forget_reported_directories();
    forget_local_times();
}

}  // namespace host
