// The OS/2 build's own C-library functions, over DOSCALLS.
#include "platform/os2/clib.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/clib/clib.h"
#include "platform/os2/doscalls.h"

namespace os2 {

char* getcwd(char* buffer, int size) {
    if (buffer == nullptr || size <= 0) {
        errno = EINVAL;
        return nullptr;
    }
    USHORT drive = 0;
    ULONG map = 0;
    if (DosQCurDisk(&drive, &map) != kNoError) {
        errno = ENOENT;
        return nullptr;
    }
    std::string dir(256, '\0');
    USHORT length = static_cast<USHORT>(dir.size());
    USHORT rc = DosQCurDir(0, dir.data(), &length);
    // On overflow DosQCurDir has set length to the bytes needed, terminator included, so the
    // second call gets a buffer of that size.
    if (rc == kBufferOverflow) {
        dir.assign(length, '\0');
        rc = DosQCurDir(0, dir.data(), &length);
    }
    if (rc != kNoError) {
        errno = ENOENT;
        return nullptr;
    }
    // Success leaves length unchanged, so the terminator marks the end; uncut, the padding zeros
    // would count in full.size() below.
    dir.resize(std::strlen(dir.c_str()));
    std::string full;
    // Drives count from 1 for A, so 3 gives '@' + 3 = 'C'.
    full += static_cast<char>('@' + drive);
    full += ":\\";
    full += dir;
    // C:\WORK has 7 characters and needs a size of 8; a smaller buffer is left untouched.
    if (full.size() + 1 > static_cast<std::size_t>(size)) {
        errno = ERANGE;
        return nullptr;
    }
    std::memcpy(buffer, full.c_str(), full.size() + 1);
    return buffer;
}

int system(const char* line) { return clib::system("cmd.exe", line); }

}  // namespace os2
