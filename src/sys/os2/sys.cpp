// System services of the OS/2 build, over the DOSCALLS functions.
#include "sys/sys.h"

#include <cstdio>

#include "platform/os2/clib.h"

namespace ramix::sys {

namespace {

// Length passed with every found-file record: the whole record.
constexpr os2::USHORT kRecordLength = sizeof(os2::FindBuffer);

}  // namespace

int curdrive() {
    os2::USHORT drive = 0;
    os2::ULONG map = 0;
    if (os2::DosQCurDisk(&drive, &map) != 0) return -1;
    // The system already counts drives from 1 for A, so the number needs no adjustment; map is
    // filled only because the call requires it.
    return drive;
}

int getdir(int drive, char* buffer) {
    // Drive 3 gives 0x43, 'C'. The size 4 is three characters and the terminating null, which the
    // directory then overwrites at buffer + 3.
    std::snprintf(buffer, 4, "%c:\\", drive + 0x40);
    // The room left after the three-character prefix: 3 + 64 makes the 67 bytes of kDirBufferSize.
    os2::USHORT length = 64;
    return os2::DosQCurDir(static_cast<os2::USHORT>(drive), buffer + 3, &length);
}

int changedir(const char* path) {
    // The directory is changed first, so a path that is refused leaves the current drive as it
    // was.
    int rc = os2::DosChDir(path, 0);
    if (rc != 0) return rc;
    if (path[0] != '\0' && path[1] == ':')
        return os2::DosSelectDisk(static_cast<os2::USHORT>(path[0] - 0x40));
    return 0;
}

int clussize(int drive) {
    os2::FsAllocation info{};
    if (os2::DosQFSInfo(static_cast<os2::USHORT>(drive), 1, &info, sizeof info) != 0) return -1;
    std::uint64_t unit = std::uint64_t{info.sectors_per_unit} * info.bytes_per_sector;
    // 64 sectors of 512 bytes give 32768; 128 of them give 65536, one more than 16 bits hold, and
    // so 0.
    return unit > 0xFFFF ? 0 : static_cast<int>(unit);
}

unsigned getverify() {
    os2::USHORT on = 0;
    os2::DosQVerify(&on);
    return on;
}

void setverify(unsigned on) { os2::DosSetVerify(static_cast<os2::USHORT>(on)); }

int findfirst(const char* spec, unsigned mask, findrec* rec, search* s) {
    // Asks for a handle of this search's own, so that searches nested in a tree walk don't disturb
    // each other.
    os2::HDIR handle = os2::kNewSearchHandle;
    os2::USHORT count = 1;
    int rc = os2::DosFindFirst(spec, &handle, static_cast<os2::USHORT>(mask), rec, kRecordLength,
                               &count, 0);
    // After a failure the local handle may still hold the request value, which must not reach
    // findclose; 0 stands for no handle.
    s->handle = rc == 0 ? handle : 0;
    return rc;
}

int findnext(findrec* rec, search* s) {
    // The count is both input and output, so it is set to 1 again for each call: rec has room for
    // one record.
    os2::USHORT count = 1;
    return os2::DosFindNext(s->handle, rec, kRecordLength, &count);
}

void findclose(search* s) {
    // A search whose find-first failed holds no handle.
    if (s->handle != 0) os2::DosFindClose(s->handle);
    // Makes a second findclose on the same search do nothing.
    s->handle = 0;
}

bool badhandle(int result) { return result == os2::kInvalidHandle; }

int findonce(const char* spec, unsigned mask, findrec* rec) {
    // The system's shared handle needs no closing; the next search on it replaces this one.
    os2::HDIR handle = os2::kSystemSearchHandle;
    os2::USHORT count = 1;
    return os2::DosFindFirst(spec, &handle, static_cast<os2::USHORT>(mask), rec, kRecordLength,
                             &count, 0);
}

unsigned recattr(const findrec& rec) { return rec.attributes; }
std::uint32_t recsize(const findrec& rec) { return rec.size; }
std::uint64_t recwholesize(const findrec& rec) { return rec.whole_size; }
std::uint16_t recdate(const findrec& rec) { return rec.written_date; }
std::uint16_t rectime(const findrec& rec) { return rec.written_time; }
const char* recname(const findrec& rec) { return rec.name; }

int getattr(const char* path, unsigned* attributes) {
    os2::USHORT bits = 0;
    int rc = os2::DosQFileMode(path, &bits, 0);
    *attributes = rc == 0 ? bits : 0u;
    return rc;
}

int setattr(const char* path, unsigned attributes) {
    return os2::DosSetFileMode(path, static_cast<os2::USHORT>(attributes), 0);
}

char* getcwd(char* buffer, int size) { return os2::getcwd(buffer, size); }
int system(const char* line) { return os2::system(line); }

}  // namespace ramix::sys
