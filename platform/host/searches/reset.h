// Everything the host layer has read and kept, forgotten at once.
#pragma once

namespace host {

// Forgets the drive map, the current drive and directories, the verify
// flag and everything cached, so that the next call reads the environment
// and the process's working directory afresh. For tests; the program
// itself reads them once.
void reset_for_tests();

}  // namespace host
