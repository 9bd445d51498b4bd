// A directory by its identity on the host: device and inode.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace host {

struct DirKey {
    dev_t dev;
    ino_t ino;
    bool operator==(const DirKey&) const = default;
};

struct DirKeyHash {
    std::size_t operator()(const DirKey& k) const {
        return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(k.ino) * 1000003u ^ k.dev);
    }
};

}  // namespace host
