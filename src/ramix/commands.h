// The command routines that main dispatches to.
#pragma once

namespace ramix {

void tdisplay();  // display.cpp
void ttotal();    // display.cpp
void tdelete();   // delete.cpp
void tcopy();     // copy.cpp
int tcall();      // macros.cpp
int tarchive();   // archive.cpp

}  // namespace ramix
