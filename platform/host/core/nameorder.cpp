/*
 * Packs a name's first eight folded bytes into one integer: "ab" gives 0x4142000000000000.
 */
#include "platform/host/core/nameorder.h"

namespace host {

std::uint64_t name_sort_key(std::string_view name) {
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        auto c = i < name.size() ? static_cast<unsigned char>(fold(name[i])) : 0u;
        key = (key << 8) | c;
    }
    return key;
}

}  // namespace host
