// The DOSCALLS stand-in: search handles, record layout and length, the
// current drive and directory, the file-system query, verify, getcwd.
#include "platform/os2/doscalls.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/os2/clib.h"
#include "unit/support/host_tree.h"
#include "unit/support/record_file.h"

namespace {

using namespace os2;
using Names = std::vector<std::string>;

// Runs the DOSCALLS searches, drive and directory calls and file-system queries against a small
// host tree mapped as drive C. Searches go through first() and next(), which fill the one shared
// buf and check the returned count; name() then reads the latest record, whichever handle it came
// from. Handles that first() newly obtained are remembered until close() or TearDown gives them
// back, so numbers expected to be free again in one test aren't held by another.
class Os2Calls : public testsupport::DriveTest {
protected:
    void SetUp() override {
        DriveTest::SetUp();
        tree.mkdir("one");
        tree.mkdir("two");
        for (const char* name : {"one/a1", "one/a2", "one/a3", "two/b1", "two/b2"}) tree.write(name);
        map_c();
    }
    void TearDown() override {
        // Closes directly, since the fixture's close() would erase from the list this loop is
        // walking.
        for (HDIR h : opened_) DosFindClose(h);
        DriveTest::TearDown();
    }

    // find-first into buf; a new handle is remembered for closing.
    USHORT first(const char* spec, HDIR& h, USHORT mask = 0, USHORT length = sizeof(FindBuffer)) {
        USHORT count = 1;
        // Noted before the call, which overwrites h with the new number. A search on the standing
        // handle isn't remembered, so a test that uses it closes it itself.
        bool fresh = h == kNewSearchHandle;
        USHORT rc = DosFindFirst(spec, &h, mask, &buf, length, &count, 0);
        EXPECT_EQ(count, rc == 0 ? 1 : 0) << spec;
        if (rc == 0 && fresh) opened_.push_back(h);
        return rc;
    }
    USHORT next(HDIR h, USHORT length = sizeof(FindBuffer)) {
        USHORT count = 1;
        USHORT rc = DosFindNext(h, &buf, length, &count);
        // The count is left unchecked for these two codes; otherwise it must be 1 with a record
        // and 0 without.
        if (rc != kInvalidHandle && rc != kInvalidParameter) {
            EXPECT_EQ(count, rc == 0 ? 1 : 0);
        }
        return rc;
    }
    std::string name() const { return buf.name; }
    // Stops at the first code that isn't 0, whatever it is; a test that cares why the search ended
    // calls next() once more.
    Names rest(HDIR h) {
        Names out;
        while (next(h) == 0) out.push_back(name());
        return out;
    }
    // Forgets the handle first, so that TearDown doesn't close a number that may meanwhile belong
    // to another search.
    USHORT close(HDIR h) {
        std::erase(opened_, h);
        return DosFindClose(h);
    }

    FindBuffer buf{};

private:
    std::vector<HDIR> opened_;
};

// The two searches are stepped in turn, so that a position shared between handles would give a
// name from the wrong directory.
TEST_F(Os2Calls, EachNewHandleRunsItsOwnSearch) {
    HDIR h1 = kNewSearchHandle, h2 = kNewSearchHandle;
    ASSERT_EQ(first("C:\\ONE\\*.*", h1), 0);
    EXPECT_EQ(name(), "a1");
    ASSERT_EQ(first("C:\\TWO\\*.*", h2), 0);
    EXPECT_EQ(name(), "b1");
    EXPECT_GE(h1, 2);
    EXPECT_NE(h1, h2);
    EXPECT_NE(h2, kNewSearchHandle);
    EXPECT_NE(h2, kSystemSearchHandle);

    ASSERT_EQ(next(h1), 0);
    EXPECT_EQ(name(), "a2");
    ASSERT_EQ(next(h2), 0);
    EXPECT_EQ(name(), "b2");
    EXPECT_EQ(rest(h1), Names{"a3"});
    EXPECT_EQ(next(h2), kNoMoreFiles);

    // A search at its end keeps its handle open until it is closed.
    EXPECT_EQ(next(h2), kNoMoreFiles);
    EXPECT_EQ(close(h2), 0);
    EXPECT_EQ(next(h2), kInvalidHandle);
    EXPECT_EQ(close(h2), kInvalidHandle);
    EXPECT_EQ(close(h1), 0);
    EXPECT_EQ(close(0x1234), kInvalidHandle);
}

// The second search stays open throughout, so the third can get the number of the first only if
// that was released on its own.
TEST_F(Os2Calls, ClosedHandlesAreGivenOutAgain) {
    HDIR h1 = kNewSearchHandle, h2 = kNewSearchHandle, h3 = kNewSearchHandle;
    ASSERT_EQ(first("C:\\ONE\\*.*", h1), 0);
    ASSERT_EQ(first("C:\\ONE\\*.*", h2), 0);
    ASSERT_EQ(close(h1), 0);
    ASSERT_EQ(first("C:\\TWO\\*.*", h3), 0);
    EXPECT_EQ(h3, h1);
    EXPECT_EQ(name(), "b1");
}

TEST_F(Os2Calls, FailedFindFirstKeepsNoNewHandle) {
    // Opened and closed just to learn which number the next new search will get; the last line
    // compares against it.
    HDIR probe = kNewSearchHandle;
    ASSERT_EQ(first("C:\\ONE\\*.*", probe), 0);
    ASSERT_EQ(close(probe), 0);

    HDIR h = kNewSearchHandle;
    EXPECT_EQ(first("C:\\NONE\\*.*", h), kPathNotFound);
    // After a failure h still asks for a new handle, so the same variable can go straight into the
    // next call.
    EXPECT_EQ(h, kNewSearchHandle);
    EXPECT_EQ(first("C:\\ONE\\*.NONE", h), kNoMoreFiles);
    EXPECT_EQ(first("Q:\\*.*", h), kPathNotFound);
    EXPECT_EQ(h, kNewSearchHandle);
    // Had one of them kept a handle, this one would be another.
    ASSERT_EQ(first("C:\\ONE\\*.*", h), 0);
    EXPECT_EQ(h, probe);
}

TEST_F(Os2Calls, StandingHandleIsReusedByEveryCall) {
    HDIR h = kSystemSearchHandle;
    DosFindClose(h);  // as a fresh process has it, whatever ran before
    EXPECT_EQ(next(h), kInvalidHandle) << "before any search";
    ASSERT_EQ(first("C:\\ONE\\*.*", h), 0);
    EXPECT_EQ(h, kSystemSearchHandle);
    ASSERT_EQ(next(h), 0);
    EXPECT_EQ(name(), "a2");
    // A new search replaces the old one on the same handle.
    ASSERT_EQ(first("C:\\TWO\\*.*", h), 0);
    EXPECT_EQ(h, kSystemSearchHandle);
    EXPECT_EQ(name(), "b1");
    EXPECT_EQ(rest(h), Names{"b2"});
    // A search that found nothing leaves the handle open with nothing more.
    EXPECT_EQ(first("C:\\ONE\\*.NONE", h), kNoMoreFiles);
    EXPECT_EQ(next(h), kNoMoreFiles);
    ASSERT_EQ(first("C:\\ONE\\A3", h), 0);
    EXPECT_EQ(name(), "a3");
    // first() didn't remember this handle, as it wasn't a new one, so the test has to close it.
    EXPECT_EQ(DosFindClose(h), 0);
}

TEST_F(Os2Calls, FindFirstOnAHandleThatIsntOpenFails) {
    // A number that is neither one of the special values nor open: the call must refuse it and not
    // start a search under it.
    HDIR h = 0x77;
    EXPECT_EQ(first("C:\\ONE\\*.*", h), kInvalidHandle);
    EXPECT_EQ(next(0x77), kInvalidHandle);
}

TEST_F(Os2Calls, RecordMustFitTheLengthGiven) {
    const char* long_name = "a-rather-longer-name.text";
    tree.write(std::string("one/") + long_name);
    const unsigned length = static_cast<unsigned>(std::strlen(long_name));
    const USHORT needed = find_record_bytes(length);
    // The fixed part takes 23 bytes, followed by the name and its terminator: for this name of 25
    // characters that is 23 + 25 + 1 = 49.
    ASSERT_EQ(needed, 23 + length + 1);

    HDIR h = kNewSearchHandle;
    EXPECT_EQ(first("C:\\ONE\\A-*", h, 0, needed - 1), kBufferOverflow);
    // A first record that doesn't fit ends the search, so no handle comes back and the next call
    // starts afresh.
    EXPECT_EQ(h, kNewSearchHandle);

    // Exactly the length needed: filled, and not a byte past it.
    std::memset(&buf, 0xAA, sizeof buf);
    ASSERT_EQ(first("C:\\ONE\\A-*", h, 0, needed), 0);
    EXPECT_EQ(name(), long_name);
    // Adding 0u makes an unsigned value of the member, so the comparison has the same type on both
    // sides.
    EXPECT_EQ(buf.name_length + 0u, length);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&buf)[needed], 0xAA);

}

TEST_F(Os2Calls, LongNameStaysNextAfterAnOverflow) {
    tree.write("two/b1-and-then-a-long-name");
    HDIR h = kNewSearchHandle;
    // 40 bytes are enough for b1, which needs 23 + 2 + 1 = 26, but not for the long name, which
    // needs 23 + 23 + 1 = 47.
    ASSERT_EQ(first("C:\\TWO\\*.*", h, 0, 40), 0);
    EXPECT_EQ(name(), "b1");
    EXPECT_EQ(next(h, 40), kBufferOverflow);
    // The overflow must not have moved the search on, so the same entry arrives once the buffer is
    // long enough.
    ASSERT_EQ(next(h), 0);
    EXPECT_EQ(name(), "b1-and-then-a-long-name");
    EXPECT_EQ(rest(h), Names{"b2"});
}

TEST_F(Os2Calls, RecordDescribesTheFile) {
    testsupport::RecordFile file(tree);
    HDIR h = kNewSearchHandle;
    ASSERT_EQ(first("C:\\REPORT.QUARTERLY.DATA", h, 0x16), 0);
    EXPECT_STREQ(buf.name, testsupport::RecordFile::kName);
    EXPECT_EQ(buf.name_length + std::size_t{0}, std::strlen(testsupport::RecordFile::kName));
    EXPECT_EQ(+buf.attributes, file.attributes);
    EXPECT_EQ(+buf.size, testsupport::RecordFile::kSize);
    EXPECT_EQ(+buf.written_date, testsupport::RecordFile::kWritten.date);
    EXPECT_EQ(+buf.written_time, testsupport::RecordFile::kWritten.time);
    EXPECT_EQ(+buf.accessed_date, testsupport::RecordFile::kWritten.date);
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(tree.root().c_str(), &vfs), 0);
    // Together the three checks say that the allocated size is the size rounded up to whole units:
    // with units of 4096 bytes, 5000 would give 8192.
    EXPECT_EQ(+buf.allocated % vfs.f_frsize, 0u);
    EXPECT_GE(+buf.allocated, +buf.size);
    EXPECT_LT(buf.allocated - buf.size, vfs.f_frsize);
}

TEST_F(Os2Calls, CurrentDiskAndDirectory) {
    tree.mkdir("Work/Deeper");
    tree.mkdir("d/Data");
    map("C=" + tree.root() + ";D=" + tree.path("d"));
    USHORT drive = 0;
    ULONG drives = 0;
    ASSERT_EQ(DosQCurDisk(&drive, &drives), 0);
    // Drives count from 1 for A, so C is 3.
    EXPECT_EQ(drive, 3);
    // In the map of drives the lowest bit is A; bits 2 and 3 are C and D, the two mapped above.
    EXPECT_EQ(drives, 0b1100u);

    char dir[64];
    USHORT length = sizeof dir;
    ASSERT_EQ(DosQCurDir(0, dir, &length), 0);
    // The path comes without a drive or a leading backslash, so the root is an empty string.
    EXPECT_STREQ(dir, "");

    ASSERT_EQ(DosChDir("\\WORK\\DEEPER", 0), 0);
    length = sizeof dir;
    ASSERT_EQ(DosQCurDir(3, dir, &length), 0);
    // The directory is given back as it was typed, not in the host's spelling Work/Deeper.
    EXPECT_STREQ(dir, "WORK\\DEEPER");

    // Too short: the length needed comes back, the buffer isn't touched.
    std::memset(dir, 'z', sizeof dir);
    // WORK\DEEPER has 11 characters and needs a twelfth byte for the terminator, so this is one
    // short.
    length = 11;
    EXPECT_EQ(DosQCurDir(0, dir, &length), kBufferOverflow);
    EXPECT_EQ(length, 12);
    EXPECT_EQ(dir[0], 'z');

    // Set again because the call before wrote the needed length into it.
    length = sizeof dir;
    EXPECT_EQ(DosQCurDir(5, dir, &length), kInvalidDrive);
    EXPECT_EQ(DosChDir("C:\\NONE", 0), kPathNotFound);

    // Changing another drive's directory, then selecting it.
    ASSERT_EQ(DosChDir("D:\\DATA", 0), 0);
    ASSERT_EQ(DosQCurDisk(&drive, &drives), 0);
    // Changing the directory of D leaves C the current drive; only DosSelectDisk switches.
    EXPECT_EQ(drive, 3);
    ASSERT_EQ(DosSelectDisk(4), 0);
    ASSERT_EQ(DosQCurDisk(&drive, &drives), 0);
    EXPECT_EQ(drive, 4);
    length = sizeof dir;
    ASSERT_EQ(DosQCurDir(0, dir, &length), 0);
    EXPECT_STREQ(dir, "DATA");
    // The host's own working directory has to follow the selected drive, so that relative host
    // paths mean the same place.
    EXPECT_EQ(host_cwd(), tree.path("d/Data"));

    EXPECT_EQ(DosSelectDisk(5), kInvalidDrive);
    EXPECT_EQ(DosSelectDisk(0), kInvalidDrive);
}

TEST_F(Os2Calls, GetcwdGivesTheCurrentDriveAndDirectory) {
    tree.mkdir("Work");
    char path[16];
    ASSERT_EQ(os2::getcwd(path, sizeof path), path);
    EXPECT_STREQ(path, "C:\\");
    ASSERT_EQ(DosChDir("C:\\Work", 0), 0);
    ASSERT_EQ(os2::getcwd(path, 8), path);  // "C:\Work" and its terminator
    EXPECT_STREQ(path, "C:\\Work");
    // Cleared first, so that ERANGE can only come from the call below, which is given one byte too
    // few.
    errno = 0;
    EXPECT_EQ(os2::getcwd(path, 7), nullptr);
    EXPECT_EQ(errno, ERANGE);
}

TEST_F(Os2Calls, FileSystemQueryGivesTheAllocationUnit) {
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(tree.root().c_str(), &vfs), 0);
    FsAllocation info{};
    ASSERT_EQ(DosQFSInfo(0, 1, &info, sizeof info), 0);
    EXPECT_EQ(info.bytes_per_sector, 512);
    // The unit is expressed in sectors of 512 bytes: a host fragment size of 4096 gives 8.
    EXPECT_EQ(info.sectors_per_unit, vfs.f_frsize / 512);
    EXPECT_GT(info.units, 0u);
    EXPECT_LE(info.units_available, info.units);
    FsAllocation same{};
    // Drive 0 means the current one, which is C here, so asking for 3 must give the same figures.
    ASSERT_EQ(DosQFSInfo(3, 1, &same, sizeof same), 0);
    EXPECT_EQ(same.sectors_per_unit, info.sectors_per_unit);

    EXPECT_EQ(DosQFSInfo(0, 2, &info, sizeof info), kInvalidLevel);
    EXPECT_EQ(DosQFSInfo(0, 1, &info, sizeof info - 1), kBufferOverflow);
    EXPECT_EQ(DosQFSInfo(4, 1, &info, sizeof info), kInvalidDrive);
}

TEST_F(Os2Calls, VerifyFlag) {
    // Preset to neither 0 nor 1, so that a call that wrote nothing would be noticed.
    USHORT on = 9;
    ASSERT_EQ(DosQVerify(&on), 0);
    EXPECT_EQ(on, 0);
    ASSERT_EQ(DosSetVerify(1), 0);
    ASSERT_EQ(DosQVerify(&on), 0);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(DosSetVerify(2), kInvalidParameter);
    ASSERT_EQ(DosQVerify(&on), 0);
    // The refused value 2 must leave the flag as it was set before.
    EXPECT_EQ(on, 1);
}

TEST_F(Os2Calls, FileModeGetAndSet) {
    USHORT bits = 0;
    ASSERT_EQ(DosQFileMode("C:\\ONE\\A1", &bits, 0), 0);
    EXPECT_EQ(bits, 0x20);
    ASSERT_EQ(DosSetFileMode("C:\\ONE\\A1", 0x21, 0), 0);
    // Read back under another spelling, so the attribute has to belong to the file and not to the
    // name used to set it.
    ASSERT_EQ(DosQFileMode("c:\\one\\a1", &bits, 0), 0);
    EXPECT_EQ(bits, 0x21);
    ASSERT_EQ(DosQFileMode("C:\\ONE", &bits, 0), 0);
    EXPECT_EQ(bits, 0x10);
    // A missing file in an existing directory and a missing directory give different codes.
    EXPECT_EQ(DosQFileMode("C:\\ONE\\NONE", &bits, 0), kFileNotFound);
    EXPECT_EQ(DosSetFileMode("C:\\NONE\\A1", 0, 0), kPathNotFound);
}

}  // namespace
