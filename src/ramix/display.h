// The display and totals commands.
#pragma once

#include <cstdint>

#include "ramix/tree.h"

namespace ramix {

extern std::int16_t filecount;
extern std::int16_t dircount;
extern std::uint32_t total;
extern std::uint32_t clus;
extern std::uint32_t fclus;
extern std::uint32_t allocunit;

void tdisplay();
void ttotal();
void printdir(dirnode* node, char* path);
void printname(dirnode* node, char* path, sys::findrec* record);
void totaldir(dirnode* node, char* path);
void totalfile(dirnode* node, char* path, sys::findrec* record);
void sayinfo();

}  // namespace ramix
