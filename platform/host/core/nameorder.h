// The order a listing gives its names in, and the names in it that the
// systems can't tell apart.
//
// Names are ordered without regard to case first, then by bytes
// (compare_names). Names equal but for case then stand side by side; the
// systems can't hold such a pair, so every one of them is marked (they
// carry the system attribute). The search, the read-ahead and the index of
// a directory's names all order their names so.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/host/core/names.h"

namespace host {

// The first eight bytes of a name folded to upper case, big-endian, padded
// with zeros: keys that differ order their names as compare_names does,
// since no name holds a NUL; equal keys leave it to the whole names.
inline std::uint64_t name_sort_key(std::string_view name) {
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        auto c = i < name.size() ? static_cast<unsigned char>(fold(name[i])) : 0u;
        key = (key << 8) | c;
    }
    return key;
}

// Sorts items into name order, name_of(item) giving each one's name, and
// calls on_clash(item) for every item whose name equals another's but for
// case, once the item is where it stays (twice for the inner names of a
// run of three or more: marking must not mind).
template <typename Item, typename NameOf, typename OnClash>
void sort_by_name_marking_clashes(std::vector<Item>& items, NameOf name_of, OnClash on_clash) {
    struct Keyed {
        std::uint64_t key;
        std::uint32_t index;
    };
    const auto count = static_cast<std::uint32_t>(items.size());
    std::vector<Keyed> keyed(count);
    for (std::uint32_t i = 0; i < count; ++i) keyed[i] = Keyed{name_sort_key(name_of(items[i])), i};
    std::sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
        if (a.key != b.key) return a.key < b.key;
        return name_less(name_of(items[a.index]), name_of(items[b.index]));
    });
    std::vector<Item> sorted;
    sorted.reserve(count);
    for (const Keyed& k : keyed) sorted.push_back(std::move(items[k.index]));
    items.swap(sorted);
    for (std::uint32_t i = 1; i < count; ++i) {
        if (keyed[i - 1].key != keyed[i].key || !same_name(name_of(items[i - 1]), name_of(items[i]))) continue;
        on_clash(items[i - 1]);
        on_clash(items[i]);
    }
}

}  // namespace host
