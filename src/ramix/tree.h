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

// Ends the run unless the source directory path (infnam) is there and is a
// directory: a walk of one that isn't would report an empty tree as if all
// were well. maketree checks its path so; a command that asks a question
// first checks before it too.
void checksource(const char* path);
// A directory or file that a command left out, and said so, for a
// destination that would not fit in a path buffer; counted at the end.
void leftoutdestination();
// At the end of a run: what the tree's build and the walk passed over, by
// kind, and the destinations left out, on standard error after standard
// output; nothing when there was none, or under /SILENT.
void saypassed();

dirnode* maketree(const char* path);
dirnode* dotree(const char* dir);
int maptree(dirnode* list, dircallback pre, dircallback post, filecallback file);
int enumfiles(const char* dir, dirnode* node, filecallback file);
std::uint16_t fexist(const char* path, unsigned mask);

}  // namespace ramix
