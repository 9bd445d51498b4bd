// The copy command: tcopy walks the source tree with copydir before each
// directory and copyfile for each file, below the destination.
#pragma once

#include <cstdint>

#include "ramix/tree.h"

namespace ramix {

// A file's last-write date and time in the packed words of the found-file
// record.
struct stamp {
    std::uint16_t date;
    std::uint16_t time;
};

void copydir(dirnode* node, char* path);
void copyfile(dirnode* node, char* path, sys::findrec* record);

// 1 when the source's stamp is the later, -1 when it is the earlier, 0
// when they are equal (to the two seconds the words hold).
int cmpdate(stamp source, stamp dest);

}  // namespace ramix
