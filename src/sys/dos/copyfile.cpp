// The file copy primitive of the DOS build, over interrupt 21h.
#include <cerrno>
#include <cstdint>

#include "sys/sys.h"

namespace ramix::sys {

namespace {

std::uint16_t alloced = 0;    // the buffer has been obtained
std::uint16_t mselector = 0;  // the buffer's memory block (its segment)
std::uint16_t msize = 0;      // bytes asked for in each read
std::uint16_t inhandle = 0;
std::uint16_t outhandle = 0;
std::uint16_t bytesread = 0;
std::uint16_t byteswritten = 0;
std::uint16_t filedate = 0;  // the source's last-write date and time
std::uint16_t filetime = 0;

// A whole 64 KiB block, in paragraphs.
constexpr std::uint16_t kFullBlock = 4096;

dos::Registers call(std::uint8_t function) {
    dos::Registers regs;
    regs.set_ah(function);
    return regs;
}

// Runs a call; 0 or the system's error code.
unsigned run(dos::Registers& regs) {
    dos::int21(regs);
    return regs.carry ? regs.ax : 0u;
}

unsigned closefile(std::uint16_t handle) {
    dos::Registers regs = call(dos::kCloseFile);
    regs.bx = handle;
    return run(regs);
}

void removefile(const char* path) {
    dos::Registers regs = call(dos::kDeleteFile);
    regs.ds_dx = const_cast<char*>(path);
    run(regs);
}

enum Open { kNothing, kSource, kBoth };

// Deletes the destination that is being written and closes it. Deleted
// while still open, the destination is the file this call has written,
// which holds only part of the source: DOS drops it and leaves what the
// name held before.
void dropdest(const char* dest) {
    removefile(dest);
    closefile(outhandle);
}

// Ends a failed call: closes what it opened, drops the destination that
// it was writing, and leaves the system's code in errno.
int failed(int result, unsigned code, Open open, const char* dest) {
    if (open != kNothing) closefile(inhandle);
    if (open == kBoth) dropdest(dest);
    errno = static_cast<int>(code);
    return result;
}

// Asks DOS for the buffer: a whole 64 KiB block, of which 65,535 bytes
// are used, or else the largest block that is free, used whole. A block
// too small to hold a byte is no buffer: a read of 0 bytes would pass for
// the end of every file.
unsigned getbuffer() {
    dos::Registers regs = call(dos::kAllocateMemory);
    regs.bx = kFullBlock;
    unsigned rc = run(regs);
    if (rc == 0) {
        mselector = regs.ax;
        msize = 0xFFFF;
        return 0;
    }
    if (rc != dos::kNotEnoughMemory) return rc;
    std::uint16_t largest = regs.bx;
    if (largest == 0) return dos::kNotEnoughMemory;
    regs = call(dos::kAllocateMemory);
    regs.bx = largest;
    rc = run(regs);
    if (rc != 0) return rc;
    mselector = regs.ax;
    msize = static_cast<std::uint16_t>(largest * 16u);
    return 0;
}

}  // namespace

int docopyfile(const char* source, const char* dest, const copyhooks& hooks) {
    int olderrno = errno;
    unsigned rc;
    if (!alloced) {
        rc = getbuffer();
        if (rc != 0) return failed(CP_NOMEM, rc, kNothing, dest);
        alloced = 1;
    }
    void* buffer = dos::segment_address(mselector);

    // The source for reading, in compatibility mode.
    dos::Registers regs = call(dos::kOpenFile);
    regs.set_al(0);
    regs.ds_dx = const_cast<char*>(source);
    rc = run(regs);
    if (rc != 0) return failed(CP_NOSOURCE, rc, kNothing, dest);
    inhandle = regs.ax;

    // The destination made anew, or emptied, as a normal file.
    regs = call(dos::kCreateFile);
    regs.cx = 0;
    regs.ds_dx = const_cast<char*>(dest);
    rc = run(regs);
    if (rc != 0) return failed(CP_NODEST, rc, kSource, dest);
    outhandle = regs.ax;

    for (;;) {
        regs = call(dos::kReadFile);
        regs.bx = inhandle;
        regs.cx = msize;
        regs.ds_dx = buffer;
        rc = run(regs);
        if (rc != 0) return failed(CP_NOREAD, rc, kBoth, dest);
        bytesread = regs.ax;
        if (bytesread == 0) break;
        regs = call(dos::kWriteFile);
        regs.bx = outhandle;
        regs.cx = bytesread;
        regs.ds_dx = buffer;
        rc = run(regs);
        if (rc != 0) return failed(CP_NOWRITE, rc, kBoth, dest);
        byteswritten = regs.ax;
        // DOS took fewer bytes than it was given: the disk is full.
        if (byteswritten != bytesread) return failed(CP_NOWRITE, 0, kBoth, dest);
        hooks.advance(byteswritten);
        // Ctrl-Break ends the copy within one buffer; the caller ends the run.
        if (hooks.breakpending()) return failed(CP_NOWRITE, 0, kBoth, dest);
    }

    // DOS keeps one stamp per file, the last write; it is set on the open
    // destination, so that the close keeps it.
    regs = call(dos::kFileStamp);
    regs.set_al(0);
    regs.bx = inhandle;
    rc = run(regs);
    if (rc != 0) return failed(CP_NOREAD, rc, kBoth, dest);
    filetime = regs.cx;
    filedate = regs.dx;
    regs = call(dos::kFileStamp);
    regs.set_al(1);
    regs.bx = outhandle;
    regs.cx = filetime;
    regs.dx = filedate;
    rc = run(regs);
    if (rc != 0) return failed(CP_NOWRITE, rc, kBoth, dest);

    rc = closefile(inhandle);
    if (rc != 0) {
        dropdest(dest);
        errno = static_cast<int>(rc);
        return CP_NOREAD;
    }
    // The close gives the complete copy its name. One that fails frees the
    // handle all the same and leaves the name as it was.
    rc = closefile(outhandle);
    if (rc != 0) {
        errno = static_cast<int>(rc);
        return CP_NOWRITE;
    }
    errno = olderrno;
    return CP_OK;
}

}  // namespace ramix::sys
