// The directory tree: built once in memory, then walked depth-first with
// a command's callbacks.
#pragma once

#include <cstdint>

#include "sys/sys.h"

namespace ramix {

struct dirnode {
    char* path;      // full path, ending in '\'
    char* name;      // the directory's own name; null in the root
    dirnode* child;  // first immediate subdirectory
    dirnode* next;   // next sibling
};

using dircallback = void (*)(dirnode* node, char* path);
using filecallback = void (*)(dirnode* node, char* path, sys::findrec* record);

// The record that the last successful existence test found.
extern sys::findrec workname;
// The root of the last tree built: the tree is kept to the end of the run.
extern dirnode* treeroot;

dirnode* maketree(const char* path);
dirnode* dotree(const char* dir);
int maptree(dirnode* list, dircallback pre, dircallback post, filecallback file);
int enumfiles(const char* dir, dirnode* node, filecallback file);
std::uint16_t fexist(const char* path, unsigned mask);

}  // namespace ramix
