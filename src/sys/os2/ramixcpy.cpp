// The file copy primitive of the OS/2 build, over DOSCALLS.
#include <cerrno>
#include <cstdint>

#include "sys/sys.h"

namespace ramix::sys {

namespace {

using os2::USHORT;

std::uint16_t alloced = 0;  // the buffer has been obtained
os2::SEL mselector = 0;     // the buffer's segment
std::uint16_t msize = 0;    // bytes asked for in each read
os2::HFILE inhandle = 0;
os2::HFILE outhandle = 0;
USHORT action = 0;  // what the opens did; not consulted
USHORT bytesread = 0;
USHORT byteswritten = 0;
os2::FileStatus fileinfobuf{};  // the source's status, information level 1

// The source: opened if it exists, for reading, others may not write it.
constexpr USHORT kSourceFlags = os2::kOpenIfExists | os2::kFailIfNew;
constexpr USHORT kSourceMode = os2::kAccessRead | os2::kDenyWrite;
// The destination: created or replaced, for reading and writing, no one
// else may open it meanwhile.
constexpr USHORT kDestFlags = os2::kReplaceIfExists | os2::kCreateIfNew;
constexpr USHORT kDestMode = os2::kAccessReadWrite | os2::kDenyReadWrite;

// The first 12 bytes of the status: the three dates and times.
constexpr USHORT kStampBytes = 12;

// What a failed call leaves open.
enum Open { kNothing, kSource, kBoth };

// Deletes the destination that is being written and closes it. Deleted
// while still open, the destination is the file this call has written,
// which holds only part of the source: the system drops it and leaves
// what the name held before.
void dropdest(const char* dest) {
    os2::DosDelete(dest, 0);
    os2::DosClose(outhandle);
}

// Ends a failed call: closes what it opened, drops the destination that
// it was writing, and leaves the system's code in errno.
int failed(int result, unsigned code, Open open, const char* dest) {
    if (open != kNothing) os2::DosClose(inhandle);
    if (open == kBoth) dropdest(dest);
    errno = static_cast<int>(code);
    return result;
}

}  // namespace

int docopyfile(const char* source, const char* dest, const copyhooks& hooks) {
    int olderrno = errno;
    USHORT rc;
    if (!alloced) {
        rc = os2::DosAllocSeg(0xFFFF, &mselector, 0);
        if (rc != 0) return failed(CP_NOMEM, rc, kNothing, dest);
        msize = 0xFFFF;
        alloced = 1;
    }
    void* buffer = os2::segment_address(mselector);

    rc = os2::DosOpen(source, &inhandle, &action, 0, 0, kSourceFlags, kSourceMode, 0);
    if (rc != 0) return failed(CP_NOSOURCE, rc, kNothing, dest);
    rc = os2::DosOpen(dest, &outhandle, &action, 0, 0, kDestFlags, kDestMode, 0);
    if (rc != 0) return failed(CP_NODEST, rc, kSource, dest);

    for (;;) {
        bytesread = 0;
        rc = os2::DosRead(inhandle, buffer, msize, &bytesread);
        if (rc != 0) return failed(CP_NOREAD, rc, kBoth, dest);
        if (bytesread == 0) break;
        byteswritten = 0;
        rc = os2::DosWrite(outhandle, buffer, bytesread, &byteswritten);
        if (rc != 0) return failed(CP_NOWRITE, rc, kBoth, dest);
        // The system took fewer bytes than it was given: the disk is full.
        if (byteswritten != bytesread) return failed(CP_NOWRITE, 0, kBoth, dest);
        hooks.advance(byteswritten);
        // Ctrl-Break ends the copy within one buffer; the caller ends the run.
        if (hooks.breakpending()) return failed(CP_NOWRITE, 0, kBoth, dest);
    }

    rc = os2::DosQFileInfo(inhandle, 1, &fileinfobuf, sizeof fileinfobuf);
    if (rc != 0) return failed(CP_NOREAD, rc, kBoth, dest);
    rc = os2::DosSetFileInfo(outhandle, 1, &fileinfobuf, kStampBytes);
    if (rc != 0) return failed(CP_NOWRITE, rc, kBoth, dest);

    rc = os2::DosClose(inhandle);
    if (rc != 0) {
        dropdest(dest);
        errno = rc;
        return CP_NOREAD;
    }
    // The close gives the complete copy its name. One that fails (its data
    // could not be made to reach stable storage, or the name could not be
    // given) frees the handle all the same and leaves the name as it was.
    rc = os2::DosClose(outhandle);
    if (rc != 0) {
        errno = rc;
        return CP_NOWRITE;
    }
    errno = olderrno;
    return CP_OK;
}

}  // namespace ramix::sys
