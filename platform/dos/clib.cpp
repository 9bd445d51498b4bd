// The DOS build's own C-library functions, over interrupt 21h.
#include "platform/dos/clib.h"

#include <cerrno>
#include <cstring>

#include "platform/clib/clib.h"
#include "platform/dos/int21.h"

namespace dos {

char* getcwd(char* buffer, int size) {
    if (buffer == nullptr || size <= 0) {
        errno = EINVAL;
        return nullptr;
    }
    Registers disk;
    disk.set_ah(kCurrentDisk);
    int21(disk);

    char dir[64];
    Registers query;
    query.set_ah(kCurrentDir);
    query.set_dl(0);
    query.ds_si = dir;
    int21(query);
    // The call refuses a directory text that doesn't fit its 64 bytes, so that gives ERANGE
    // however large the caller's buffer is.
    if (query.carry) {
        errno = query.ax == kBufferOverflow ? ERANGE : ENOENT;
        return nullptr;
    }
    std::size_t length = std::strlen(dir);
    // Three bytes for drive, colon and backslash, and one for the terminator: "WORK" needs 3 + 4 +
    // 1 = 8, a root 4. Nothing is written to buffer before this check passes.
    if (3 + length + 1 > static_cast<std::size_t>(size)) {
        errno = ERANGE;
        return nullptr;
    }
    buffer[0] = static_cast<char>('A' + disk.al());
    buffer[1] = ':';
    buffer[2] = '\\';
    std::memcpy(buffer + 3, dir, length + 1);
    return buffer;
}

int system(const char* line) { return clib::system("command.com", line); }

}  // namespace dos
