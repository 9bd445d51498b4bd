#include "ramix/commands.h"
#include "ramix/report.h"

namespace ramix {

void tdelete() { fatalerr("%s", "the delete command (/D) is not built yet"); }

}  // namespace ramix
