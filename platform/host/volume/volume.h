// What the file system of a device offers, asked once per device.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace host {

// The allocation unit of the file system of device dev, on which fd is
// open: its fragment size, at least 512 bytes. Asked once per file system
// and thread.
std::uint64_t allocation_unit(dev_t dev, int fd);

}  // namespace host
