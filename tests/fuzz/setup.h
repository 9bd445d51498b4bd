// The drives the path routines see under a harness: C is the working
// directory, at its root, and D the host's root, whatever the environment
// said, so that an input means the same wherever the harness runs.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace fuzzsupport {

inline void map_drives_once() {
    static const bool mapped = [] {
        char cwd[4096];
        std::string map = "C=";
        map += ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
        map += ";D=/";
        return ::setenv("RAMIX_DRIVES", map.c_str(), 1) == 0;
    }();
    (void)mapped;
}

}  // namespace fuzzsupport
