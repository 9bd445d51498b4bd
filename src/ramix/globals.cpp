/*
 * Holds the run's shared state with its starting values: messages on, no switches, empty paths and
 * macros.
 */
#include "ramix/globals.h"

namespace ramix {

std::uint16_t switches = 0;
std::uint16_t switches2 = 0;
std::int16_t verbose = 1;
std::int16_t showerr = 1;
#if RAMIX_OS2
const char* version = "RAMIX version 2.4 [OS/2 version]\n";
#else
const char* version = "RAMIX version 2.3a [DOS version]\n";
#endif
std::uint16_t oldverify = 0;
std::int16_t fncount = 0;

char ncallstr[kPathSize] = "";
char dbcallstr[kPathSize] = "";
char dacallstr[kPathSize] = "";

char infnam[kPathSize] = "";
char outfnam[kPathSize] = "";
char rawoutfnam[kPathSize] = "";
char inwildcard[kWildSize] = "*.*";
// fixpaths sets this to the length of infnam; "$d" skips that many characters of a source path.
std::int16_t inlen = 0;
std::int16_t outlen = 0;

}  // namespace ramix
