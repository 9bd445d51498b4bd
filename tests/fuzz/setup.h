// The drives the path routines see under a harness, whatever the
// environment said, so that an input means the same wherever the harness
// runs: C is the working directory, current at its root; D is the host's
// root, with USR its current directory.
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
        map += ";D=/:\\usr";
        return ::setenv("RAMIX_DRIVES", map.c_str(), 1) == 0;
    }();
    (void)mapped;
}

}  // namespace fuzzsupport
