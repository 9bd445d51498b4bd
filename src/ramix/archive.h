// The archive command: every directory of the tree packed by the ARC
// archiver into an archive of its own, nested in its parent's.
#pragma once

#include "ramix/tree.h"

namespace ramix {

int tarchive();
// The post-directory callback of the walk: archives one directory, in it.
void arcdir(dirnode* node, char* path);

}  // namespace ramix
