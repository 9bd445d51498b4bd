#include "ramix/commands.h"
#include "ramix/report.h"

namespace ramix {

void tcopy() { fatalerr("%s", "the copy command (/C) is not built yet"); }

}  // namespace ramix
