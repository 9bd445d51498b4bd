#include "platform/host/volume/volume.h"

#include <sys/statvfs.h>

#include <utility>
#include <vector>

namespace host {

// The allocation unit of each file system met, by device: one fstatvfs for
// a whole walk rather than one per directory. Each thread keeps its own
// (the read-ahead's workers ask too).
namespace {
std::vector<std::pair<dev_t, std::uint64_t>>& units() {
    thread_local std::vector<std::pair<dev_t, std::uint64_t>> known;
    return known;
}

// The unit of dev where it is known already, else 0.
std::uint64_t known_unit(dev_t dev) {
    for (const auto& [d, unit] : units())
        if (d == dev) return unit;
    return 0;
}
}  // namespace

std::uint64_t allocation_unit(dev_t dev, int fd) {
    if (std::uint64_t unit = known_unit(dev)) return unit;
    struct statvfs vfs {};
    if (fd < 0 || ::fstatvfs(fd, &vfs) != 0) return 512;  // asked again next time
    std::uint64_t unit = vfs.f_frsize >= 512 ? vfs.f_frsize : 512;
    units().emplace_back(dev, unit);
    return unit;
}

}  // namespace host
