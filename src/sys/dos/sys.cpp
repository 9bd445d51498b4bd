// System services of the DOS build, over interrupt 21h.
#include "sys/sys.h"

#include "platform/dos/clib.h"

namespace ramix::sys {

namespace {

// Only AH, the function number, is set here; the caller loads the other registers its function
// needs before int21.
dos::Registers call(std::uint8_t function) {
    dos::Registers regs;
    regs.set_ah(function);
    return regs;
}

// Makes rec the disk transfer area, where find-first and find-next keep
// and read the state of the search. Returns the previous area, which the
// callers don't need.
void* setdta(findrec* rec) {
    dos::Registers get = call(dos::kGetTransferArea);
    dos::int21(get);
    dos::Registers set = call(dos::kSetTransferArea);
    set.ds_dx = rec;
    dos::int21(set);
    return get.es_bx;
}

// The transfer area is set first, because DOS writes the match into whatever area is current.
// Returns 0 on a match, else the code DOS left in AX. The area still points at rec afterwards.
int findfirstinto(const char* spec, unsigned mask, findrec* rec) {
    setdta(rec);
    dos::Registers regs = call(dos::kFindFirst);
    regs.cx = static_cast<std::uint16_t>(mask);
    regs.ds_dx = const_cast<char*>(spec);
    dos::int21(regs);
    return regs.carry ? regs.ax : 0;
}

}  // namespace

// DOS counts drives from 0 here, so 1 is added: A: is 1 and C: is 3, the numbering that getdir
// turns into a letter.
int curdrive() {
    dos::Registers regs = call(dos::kCurrentDisk);
    dos::int21(regs);
    return regs.al() + 1;
}

// DOS writes the path without drive or leading backslash, so it goes in at offset 3 and the prefix
// is filled in once the call has succeeded: drive 3 gives 0x43, 'C', then ":\". The buffer needs
// room for these 3 characters besides the path.
int getdir(int drive, char* buffer) {
    dos::Registers regs = call(dos::kCurrentDir);
    regs.set_dl(static_cast<std::uint8_t>(drive));
    regs.ds_si = buffer + 3;
    dos::int21(regs);
    if (regs.carry) return regs.ax;
    buffer[0] = static_cast<char>(drive + 0x40);
    buffer[1] = ':';
    buffer[2] = '\\';
    return 0;
}

int changedir(const char* path) {
    dos::Registers regs = call(dos::kChangeDir);
    regs.ds_dx = const_cast<char*>(path);
    dos::int21(regs);
    if (regs.carry) return regs.ax;
    // Changing the directory on a drive doesn't make that drive current, so a path that names one
    // needs a second call. This call counts from 0: 'D' (0x44) gives 3. It comes last, so that a
    // failed directory change leaves the current drive alone.
    if (path[0] != '\0' && path[1] == ':') {
        dos::Registers select = call(dos::kSelectDisk);
        select.set_dl(static_cast<std::uint8_t>(path[0] - 0x41));
        dos::int21(select);
    }
    return 0;
}

int clussize(int drive) {
    dos::Registers regs = call(dos::kDriveInfo);
    regs.set_dl(static_cast<std::uint8_t>(drive));
    dos::int21(regs);
    // AL 0xFF: no such drive, or it isn't ready. AL 0: the unit is too
    // large to be told in sectors that fit in AL.
    if (regs.al() == 0xFF) return -1;
    // Sectors per cluster times bytes per sector: 8 * 512 gives 4096. 128 * 512 is 65536, over 16
    // bits, and is returned as 0, like an AL of 0; callers must tell that from the -1 of a
    // failure.
    unsigned unit = unsigned{regs.al()} * regs.cx;
    return unit > 0xFFFF ? 0 : static_cast<int>(unit);
}

unsigned getverify() {
    dos::Registers regs = call(dos::kGetVerify);
    dos::int21(regs);
    return regs.al();
}

void setverify(unsigned on) {
    dos::Registers regs = call(dos::kSetVerify);
    regs.set_al(on ? 1 : 0);
    dos::int21(regs);
}

// The search argument goes unused: DOS keeps the search state in rec, which must stay in place and
// unaltered until the last findnext.
int findfirst(const char* spec, unsigned mask, findrec* rec, search*) {
    return findfirstinto(spec, mask, rec);
}

int findnext(findrec* rec, search*) {
    // A callback or a nested search may have moved the transfer area since.
    setdta(rec);
    dos::Registers regs = call(dos::kFindNext);
    dos::int21(regs);
    return regs.carry ? regs.ax : 0;
}

void findclose(search*) {}

// There is no search handle that could go bad, so dotree's exit for an invalid handle isn't taken
// in this build.
bool badhandle(int) { return false; }

// Leaves the transfer area on rec, even in the middle of a walk; findnext points it back at its
// own record.
int findonce(const char* spec, unsigned mask, findrec* rec) {
    return findfirstinto(spec, mask, rec);
}

unsigned recattr(const findrec& rec) { return rec.attributes; }
std::uint32_t recsize(const findrec& rec) { return rec.size; }
std::uint64_t recwholesize(const findrec& rec) { return rec.whole_size; }
std::uint16_t recdate(const findrec& rec) { return rec.date; }
std::uint16_t rectime(const findrec& rec) { return rec.time; }
const char* recname(const findrec& rec) { return rec.name; }

// AL 0 reads the attributes and AL 1, in setattr, writes them. On failure the attributes are set
// to 0, so the caller never sees an old value.
int getattr(const char* path, unsigned* attributes) {
    dos::Registers regs = call(dos::kFileAttributes);
    regs.set_al(0);
    regs.ds_dx = const_cast<char*>(path);
    dos::int21(regs);
    *attributes = regs.carry ? 0u : regs.cx;
    return regs.carry ? regs.ax : 0;
}

int setattr(const char* path, unsigned attributes) {
    dos::Registers regs = call(dos::kFileAttributes);
    regs.set_al(1);
    regs.cx = static_cast<std::uint16_t>(attributes);
    regs.ds_dx = const_cast<char*>(path);
    dos::int21(regs);
    return regs.carry ? regs.ax : 0;
}

char* getcwd(char* buffer, int size) { return dos::getcwd(buffer, size); }
int system(const char* line) { return dos::system(line); }

}  // namespace ramix::sys
