// The tree delete (/D).
#pragma once

#include "ramix/tree.h"

namespace ramix {

void tdelete();
void zapdir(dirnode* node, char* path);
void zapfile(dirnode* node, char* path, sys::findrec* record);

}  // namespace ramix
