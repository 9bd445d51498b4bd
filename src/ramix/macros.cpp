#include "ramix/commands.h"
#include "ramix/report.h"

namespace ramix {

int tcall() { fatalerr("%s", "the macro command (/CALL, /BEFORE, /AFTER) is not built yet"); }

}  // namespace ramix
