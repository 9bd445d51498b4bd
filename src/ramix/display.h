// The display and totals commands.
#pragma once

#include <cstdint>

#include "ramix/tree.h"

namespace ramix {

// Counts and sums are kept in 64 bits, so that no tree the host can hold
// wraps them: a file of 4 GiB or more counts its whole size.
extern std::uint64_t filecount;
extern std::uint64_t dircount;
extern std::uint64_t total;
extern std::uint64_t clus;
extern std::uint64_t fclus;
extern std::uint32_t allocunit;

void tdisplay();
void ttotal();
void printdir(dirnode* node, char* path);
void printname(dirnode* node, char* path, sys::findrec* record);
void totaldir(dirnode* node, char* path);
void totalfile(dirnode* node, char* path, sys::findrec* record);
void sayinfo();

}  // namespace ramix
