// The macro command: the command lines of /CALL, /BEFORE and /AFTER,
// expanded for every directory and file of the tree and run, or written
// to standard output with /BAT.
#pragma once

#include <string>

#include "ramix/tree.h"

namespace ramix {

int tcall();
// The before-directory and after-directory callbacks of the walk.
void bcalldir(dirnode* node, char* path);
void acalldir(dirnode* node, char* path);
// The file callback.
void callfile(dirnode* node, char* path, sys::findrec* record);

// Expands macro into out. source serves "$s" and "$d", record (nullptr
// for a directory) "$f" and "$b". The expansion is as long as it comes
// out: nothing is cut.
void mexpand(const char* macro, std::string& out, const char* source, const sys::findrec* record);

}  // namespace ramix
