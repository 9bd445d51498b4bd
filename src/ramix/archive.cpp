#include "ramix/commands.h"
#include "ramix/report.h"

namespace ramix {

int tarchive() { fatalerr("%s", "the archive command (/ARC) is not built yet"); }

}  // namespace ramix
