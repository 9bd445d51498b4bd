// The count of what the tree's searches passed over, kept by the search
// (search.cpp) and read by each system's stand-in library; apart from the
// search, so that those libraries need none of its declarations.
#pragma once

#include <cstdint>

namespace host {

// What the searches of the tree's build passed over: entries that the
// systems can't have, each counted under the first kind it is of, in this
// order (a link with a foreign name is a link).
struct PassedOver {
    std::uint64_t links = 0;
    std::uint64_t fifos = 0;
    std::uint64_t devices = 0;  // character and block devices
    std::uint64_t sockets = 0;
    std::uint64_t foreign_names = 0;  // names no DOS path can spell
    std::uint64_t case_clashes = 0;   // every name of a group equal but for case
    std::uint64_t unread_dirs = 0;    // directories the host refused to list
};
const PassedOver& passed_over();

}  // namespace host
