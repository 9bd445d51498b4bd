// The DOSCALLS file and memory calls: DosOpen's actions, modes and
// refusals, sharing, reading and writing, the file status, closing, the
// handle limit, DosDelete and the segments. Every output is preset to a
// value no call gives, so that each test sees it written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/os2/doscalls.h"
#include "unit/support/host_tree.h"
#include "unit/support/record_file.h"

namespace {

using namespace os2;

// Drives the DOSCALLS file and segment calls against a host directory tree mapped as drive C, and
// checks return codes, outputs and what is left on the host. The fixture fills the tree before a
// test; its open() presets the outputs with this value and remembers the handles it got, and
// TearDown closes those still open. Handles and segments belong to the process and not to a test,
// so what a test leaves open would count against the limits that later tests measure.
constexpr USHORT kGarbage = 0xBEEF;

// Fixture whose open() and close() keep open_ in step with the handles in use. A test that stops
// at a failed ASSERT therefore still gives its files back in TearDown.
class Os2Files : public testsupport::DriveTest {
protected:
    void SetUp() override {
        DriveTest::SetUp();
        // The result decides whether the rows about hidden files can run; OpenDoesWhatItsFlagsSay
        // skips them when it is false.
        xattrs_ = testsupport::write_open_cases(tree);
        map_c();
    }
    void TearDown() override {
        // Calls DosClose directly, because the fixture's close() erases from open_, which would
        // upset this loop over it.
        for (HFILE h : open_) DosClose(h);
        DriveTest::TearDown();
    }

    struct Opened {
        USHORT rc;
        HFILE file;
        USHORT action;
    };
    // Gathers the return code and both outputs of one DosOpen, so that a test can check that a
    // refused call has written them too. Only a handle from a successful call goes into open_.
    Opened open(const char* name, USHORT flags, USHORT mode, ULONG size = 0, USHORT attribute = 0,
                ULONG reserved = 0) {
        Opened o{0, kGarbage, kGarbage};
        o.rc = DosOpen(name, &o.file, &o.action, size, attribute, flags, mode, reserved);
        if (o.rc == 0) open_.push_back(o.file);
        return o;
    }
    USHORT close(HFILE h) {
        // The number is dropped whatever DosClose returns. Handle numbers are given out again, so
        // a stale entry could make TearDown close a file that got the same number later.
        std::erase(open_, h);
        return DosClose(h);
    }

    bool xattrs_ = false;
    std::vector<HFILE> open_;
};

// A mode needs an access code and a sharing code together: kAccessRead alone is refused with
// kInvalidAccess in the table below.
constexpr USHORT kRead = kAccessRead | kDenyWrite;
// Replacing a file needs write access, so the rows that replace use this mode; with kRead the same
// request gives kInvalidAccess.
constexpr USHORT kReadWrite = kAccessReadWrite | kDenyReadWrite;

// The rows run in order on one tree and build on each other: NEW.TXT must be missing for the
// second row and is created by the third. FILE.TXT has to come through its rows with "old" in it,
// so a new row that changes it would break those after it.
TEST_F(Os2Files, OpenDoesWhatItsFlagsSay) {
    struct Case {
        const char* what;
        const char* name;
        USHORT flags;
        USHORT mode;
        USHORT rc;
        USHORT action;
        // Spelled as on the host: an existing file keeps its own case, as C:\FILE.TXT is file.txt,
        // while a new one takes the case it was asked for, as Other.txt.
        const char* host;     // the entry afterwards
        const char* content;  // its content then, nullptr: it doesn't exist
    } cases[] = {
        {"open an existing file", "C:\\FILE.TXT", kOpenIfExists, kRead, 0, kFileExisted, "file.txt", "old"},
        {"open a missing one", "C:\\NEW.TXT", kOpenIfExists, kRead, kOpenFailed, 0, "NEW.TXT", nullptr},
        {"create a missing one", "C:\\NEW.TXT", kCreateIfNew, kReadWrite, 0, kFileCreated, "NEW.TXT", ""},
        {"create, but it exists", "C:\\FILE.TXT", kCreateIfNew, kReadWrite, kOpenFailed, 0, "file.txt", "old"},
        {"open or create, existing", "C:\\file.TXT", kOpenIfExists | kCreateIfNew, kReadWrite, 0, kFileExisted,
         "file.txt", "old"},
        {"open or create, missing", "C:\\Other.txt", kOpenIfExists | kCreateIfNew, kReadWrite, 0, kFileCreated,
         "Other.txt", ""},
        {"replace a missing one", "C:\\NONE.TXT", kReplaceIfExists, kReadWrite, kOpenFailed, 0, "NONE.TXT", nullptr},
        {"replace, reading only", "C:\\FILE.TXT", kReplaceIfExists, kRead, kInvalidAccess, 0, "file.txt", "old"},
        {"replace an existing one", "C:\\REPL.TXT", kReplaceIfExists | kCreateIfNew, kReadWrite, 0, kFileReplaced,
         "repl.txt", ""},
        {"read-only, for writing", "C:\\RO.TXT", kOpenIfExists, kReadWrite, kAccessDenied, 0, "ro.txt", "keep"},
        {"read-only, replaced", "C:\\RO.TXT", kReplaceIfExists, kReadWrite, kAccessDenied, 0, "ro.txt", "keep"},
        {"read-only, for reading", "C:\\RO.TXT", kOpenIfExists, kRead, 0, kFileExisted, "ro.txt", "keep"},
        {"hidden, replaced", "C:\\HIDDEN.TXT", kReplaceIfExists, kReadWrite, kAccessDenied, 0, "hidden.txt", "keep"},
        {"hidden, for writing", "C:\\HIDDEN.TXT", kOpenIfExists, kAccessWrite | kDenyNone, 0, kFileExisted,
         "hidden.txt", "keep"},
        {"a directory", "C:\\DIR", kOpenIfExists, kRead, kAccessDenied, 0, "Dir", nullptr},
        {"a directory, replaced", "C:\\DIR", kReplaceIfExists | kCreateIfNew, kReadWrite, kAccessDenied, 0, "Dir",
         nullptr},
        {"a link", "C:\\LINK", kReplaceIfExists | kCreateIfNew, kReadWrite, kAccessDenied, 0, "file.txt", "old"},
        {"a missing directory", "C:\\NODIR\\X", kCreateIfNew, kReadWrite, kPathNotFound, 0, "NODIR", nullptr},
        {"access code 3", "C:\\FILE.TXT", kOpenIfExists, 0x0003 | kDenyNone, kInvalidAccess, 0, "file.txt", "old"},
        {"no sharing mode", "C:\\FILE.TXT", kOpenIfExists, kAccessRead, kInvalidAccess, 0, "file.txt", "old"},
        {"sharing mode 0x50", "C:\\FILE.TXT", kOpenIfExists, 0x0050, kInvalidAccess, 0, "file.txt", "old"},
        {"a drive opened whole", "C:\\FILE.TXT", kOpenIfExists, kRead | kOpenDasd, kInvalidParameter, 0, "file.txt",
         "old"},
        {"no action", "C:\\FILE.TXT", 0, kRead, kInvalidParameter, 0, "file.txt", "old"},
        {"action 3", "C:\\FILE.TXT", 0x0003, kRead, kInvalidParameter, 0, "file.txt", "old"},
        {"action 0x20", "C:\\NEW2.TXT", 0x0020, kReadWrite, kInvalidParameter, 0, "NEW2.TXT", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without extended attributes the file isn't known as hidden, and the refusal that its row
        // expects wouldn't come.
        if (!xattrs_ && std::strstr(c.name, "HIDDEN") != nullptr) continue;
        Opened o = open(c.name, c.flags, c.mode);
        EXPECT_EQ(o.rc, c.rc);
        EXPECT_EQ(o.action, c.action);
        if (o.rc == 0) {
            // Numbers 0 to 2 belong to the standard handles, so a file opened here starts at 3.
            EXPECT_GE(o.file, 3);
            EXPECT_LT(o.file, kFileHandleLimit);
            // Closed within the round, since a handle left open with a mode that denies writing
            // would turn later rows on the same file into sharing violations.
            EXPECT_EQ(close(o.file), 0);
        } else {
            // A refused open must still write its output, here to the value that stands for no
            // handle.
            EXPECT_EQ(o.file, kNoFileHandle);
        }
        // Checked after refusals as well: a call that returns the right error but has already
        // created or emptied the file fails here.
        testsupport::expect_left(tree, c.host, c.content);
    }
    // The row for C:\LINK looks only at the content of file.txt, so this checks that the link
    // itself wasn't replaced by a plain file.
    EXPECT_TRUE(std::filesystem::is_symlink(tree.path("link")));
}

// Covers requests that are refused for their arguments rather than for the state of the file.
// DosOpen is called directly where the helper can't go, as with null outputs.
TEST_F(Os2Files, OpenRefusesWhatItCantServe) {
    HFILE file = kGarbage;
    USHORT action = kGarbage;
    EXPECT_EQ(DosOpen("C:\\FILE.TXT", &file, &action, 0, 0, kOpenIfExists, kRead, 1), kInvalidParameter);
    // Both outputs are written even when the call is refused for its last argument.
    EXPECT_EQ(file, kNoFileHandle);
    EXPECT_EQ(action, 0);
    EXPECT_EQ(open("C:\\A.TXT", kCreateIfNew, kReadWrite, 0, 0x01).rc, kInvalidParameter) << "a read-only file";
    EXPECT_EQ(open("C:\\A.TXT", kCreateIfNew, kReadWrite, 0, 0x02).rc, kInvalidParameter) << "a hidden file";
    // Neither refused attribute may leave a file behind.
    EXPECT_FALSE(tree.exists("A.TXT"));
    EXPECT_EQ(DosOpen(nullptr, &file, &action, 0, 0, kOpenIfExists, kRead, 0), kInvalidParameter);
    EXPECT_EQ(DosOpen("C:\\FILE.TXT", nullptr, &action, 0, 0, kOpenIfExists, kRead, 0), kInvalidParameter);
    EXPECT_EQ(DosOpen("C:\\FILE.TXT", &file, nullptr, 0, 0, kOpenIfExists, kRead, 0), kInvalidParameter);

    // An archive file is a normal one; a size is that of the new file.
    Opened o = open("C:\\SIZED.TXT", kCreateIfNew, kReadWrite | kWriteThrough, 100, 0x20);
    ASSERT_EQ(o.rc, 0);
    EXPECT_EQ(close(o.file), 0);
    // The size given to DosOpen becomes the length of the new file, which reads as zeros although
    // nothing was written to it.
    EXPECT_EQ(tree.content("SIZED.TXT"), std::string(100, '\0'));
}

// Checks the count as closely as the return code: it has to be written on success, at the end of
// the file and on a refusal, so it is preset before the calls.
TEST_F(Os2Files, ReadAndWriteCountWhatTheyMoved) {
    Opened w = open("C:\\NEW.TXT", kCreateIfNew, kAccessWrite | kDenyWrite);
    ASSERT_EQ(w.rc, 0);
    USHORT count = kGarbage;
    EXPECT_EQ(DosWrite(w.file, "hello, world", 12, &count), 0);
    EXPECT_EQ(count, 12);
    count = kGarbage;
    EXPECT_EQ(DosWrite(w.file, "", 0, &count), 0);
    EXPECT_EQ(count, 0);
    char buffer[32];
    count = kGarbage;
    // The access code of the open decides: this handle was opened with kAccessWrite, so reading
    // fails and moves nothing.
    EXPECT_EQ(DosRead(w.file, buffer, sizeof buffer, &count), kAccessDenied) << "written only";
    EXPECT_EQ(count, 0);
    ASSERT_EQ(close(w.file), 0);

    Opened r = open("C:\\NEW.TXT", kOpenIfExists, kRead);
    ASSERT_EQ(r.rc, 0);
    count = kGarbage;
    EXPECT_EQ(DosRead(r.file, buffer, 5, &count), 0);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    count = kGarbage;
    // Asks for 32 bytes where 7 are left: 12 were written and 5 read, so the call succeeds with a
    // count of 7. The string is built from the count, as the buffer has no terminator.
    EXPECT_EQ(DosRead(r.file, buffer, sizeof buffer, &count), 0);
    EXPECT_EQ(std::string(buffer, count), ", world");
    count = kGarbage;
    // The end of the file is no error; a caller recognises it by a count of 0 with return code 0.
    EXPECT_EQ(DosRead(r.file, buffer, sizeof buffer, &count), 0) << "at the end";
    EXPECT_EQ(count, 0);
    count = kGarbage;
    EXPECT_EQ(DosWrite(r.file, "x", 1, &count), kAccessDenied) << "read only";
    EXPECT_EQ(count, 0);
    EXPECT_EQ(tree.content("NEW.TXT"), "hello, world");

    // A handle that isn't open, or is no more.
    ASSERT_EQ(close(r.file), 0);
    // Takes in a handle just closed, the three standard numbers, one that this test never opened
    // and the value for no handle. The standard ones are refused too, so these calls can't reach
    // the test program's own streams.
    for (HFILE h : {r.file, HFILE{0}, HFILE{1}, HFILE{2}, HFILE{19}, HFILE{kNoFileHandle}}) {
        count = kGarbage;
        EXPECT_EQ(DosRead(h, buffer, 1, &count), kInvalidHandle) << h;
        EXPECT_EQ(count, 0);
        count = kGarbage;
        EXPECT_EQ(DosWrite(h, "x", 1, &count), kInvalidHandle) << h;
        EXPECT_EQ(count, 0);
        EXPECT_EQ(DosClose(h), kInvalidHandle) << h;
    }
}

// Seventeen files at once, as with the system's twenty handles less the
// three standard ones; a handle that comes free serves again, and a file
// that can't have one is neither made nor emptied.
TEST_F(Os2Files, HandlesRunOut) {
    std::vector<HFILE> handles;
    for (int i = 0; i < 17; ++i) {
        // kDenyNone lets the same file be opened 17 times over; a mode that denied access would
        // bring sharing into a test that is about the number of handles.
        Opened o = open("C:\\FILE.TXT", kOpenIfExists, kAccessRead | kDenyNone);
        ASSERT_EQ(o.rc, 0) << i;
        handles.push_back(o.file);
    }
    Opened more = open("C:\\MORE.TXT", kCreateIfNew, kReadWrite);
    EXPECT_EQ(more.rc, kTooManyOpenFiles);
    EXPECT_EQ(more.file, kNoFileHandle);
    EXPECT_FALSE(tree.exists("MORE.TXT"));
    // The handle has to be found before the file is touched. If the file were emptied first, the
    // call would fail and the old content would be lost all the same.
    EXPECT_EQ(open("C:\\FILE.TXT", kReplaceIfExists, kReadWrite).rc, kTooManyOpenFiles);
    EXPECT_EQ(tree.content("file.txt"), "old");
    ASSERT_EQ(close(handles[5]), 0);
    Opened again = open("C:\\MORE.TXT", kCreateIfNew, kReadWrite);
    ASSERT_EQ(again.rc, 0);
    // With the other handles taken, the one just closed is the only number that can be given out.
    EXPECT_EQ(again.file, handles[5]);
}

// A file another process holds open for writing can't be opened while
// others are denied writing; this process's own writer counts as another
// for the host. Within the program, a file open under a mode that denies
// writing isn't opened again for writing, whatever its spelling.
TEST_F(Os2Files, SharingAsFarAsTheHostCanTellIt) {
    // Opened with the host's own call, so DosOpen has no record of this writer and can learn of it
    // only from the host.
    int writer = ::open(tree.path("file.txt").c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    // The first three modes deny writing and so clash with the writer. The last two don't, and the
    // file opens although it is being written.
    struct Case {
        USHORT flags, mode, rc;
    } cases[] = {
        {kOpenIfExists, kAccessRead | kDenyWrite, kSharingViolation},
        {kOpenIfExists, kAccessRead | kDenyReadWrite, kSharingViolation},
        {kReplaceIfExists, kAccessReadWrite | kDenyReadWrite, kSharingViolation},
        {kOpenIfExists, kAccessRead | kDenyNone, 0},
        {kOpenIfExists, kAccessRead | kDenyRead, 0},
    };
    for (const Case& c : cases) {
        Opened o = open("C:\\FILE.TXT", c.flags, c.mode);
        EXPECT_EQ(o.rc, c.rc) << std::hex << c.mode;
        // A handle left open here would add its own sharing mode to the next row.
        if (o.rc == 0) close(o.file);
    }
    EXPECT_EQ(tree.content("file.txt"), "old");
    ::close(writer);
    // Works only once the host's writer is closed, as the first row above showed the same mode
    // being refused.
    Opened reader = open("C:\\FILE.TXT", kOpenIfExists, kAccessRead | kDenyWrite);
    ASSERT_EQ(reader.rc, 0);

    // The lower-case spelling names the same file, so the open mode has to be found by file and
    // not by the text of the name. The replacement must also be refused before it empties
    // anything.
    EXPECT_EQ(open("c:\\file.txt", kReplaceIfExists | kCreateIfNew, kReadWrite).rc, kSharingViolation);
    EXPECT_EQ(open("C:\\FILE.TXT", kOpenIfExists, kAccessWrite | kDenyNone).rc, kSharingViolation);
    EXPECT_EQ(tree.content("file.txt"), "old");
    Opened second = open("C:\\FILE.TXT", kOpenIfExists, kAccessRead | kDenyNone);
    EXPECT_EQ(second.rc, 0) << "another reader is welcome";
    ASSERT_EQ(close(reader.file), 0);
    ASSERT_EQ(close(second.file), 0);

    // The same rule the other way round: the writer came first, and an open that would deny
    // writing is refused even though the writer itself denies nothing.
    Opened w = open("C:\\FILE.TXT", kOpenIfExists, kAccessWrite | kDenyNone);
    ASSERT_EQ(w.rc, 0);
    EXPECT_EQ(open("C:\\FILE.TXT", kOpenIfExists, kAccessRead | kDenyWrite).rc, kSharingViolation);
}

TEST_F(Os2Files, FileStatusDescribesTheOpenFile) {
    testsupport::RecordFile file(tree);
    Opened o = open("C:\\REPORT.QUARTERLY.DATA", kOpenIfExists, kRead);
    ASSERT_EQ(o.rc, 0);
    // The spare bytes behind the record hold a fill pattern, so that a call writing past the
    // length it was given is noticed.
    unsigned char buffer[sizeof(FileStatus) + 8];
    std::memset(buffer, 0xAA, sizeof buffer);
    ASSERT_EQ(DosQFileInfo(o.file, 1, buffer, sizeof(FileStatus)), 0);
    FileStatus st;
    // Copied out because a byte array needn't be aligned for a FileStatus.
    std::memcpy(&st, buffer, sizeof st);
    EXPECT_EQ(st.written_date, testsupport::RecordFile::kWritten.date);
    EXPECT_EQ(st.written_time, testsupport::RecordFile::kWritten.time);
    EXPECT_EQ(st.accessed_date, testsupport::RecordFile::kWritten.date);
    EXPECT_NE(st.created_date, 0);
    EXPECT_EQ(st.size, testsupport::RecordFile::kSize);
    EXPECT_GE(st.allocated, st.size);
    EXPECT_EQ(st.attributes, file.attributes);
    EXPECT_EQ(buffer[sizeof(FileStatus)], 0xAA) << "nothing past the 22 bytes";

    // The record of a search says the same.
    HDIR h = kNewSearchHandle;
    FindBuffer found{};
    USHORT count = 1;
    ASSERT_EQ(DosFindFirst("C:\\REPORT.QUARTERLY.DATA", &h, 0x07, &found, sizeof found, &count, 0), 0);
    DosFindClose(h);
    EXPECT_EQ(st.allocated, found.allocated);
    EXPECT_EQ(st.created_date, found.created_date);

    std::memset(buffer, 0xAA, sizeof buffer);
    // One byte less than the record needs. A null buffer gives the same code below, even with a
    // sufficient length.
    EXPECT_EQ(DosQFileInfo(o.file, 1, buffer, sizeof(FileStatus) - 1), kBufferOverflow);
    EXPECT_EQ(DosQFileInfo(o.file, 2, buffer, sizeof buffer), kInvalidLevel);
    EXPECT_EQ(DosQFileInfo(o.file, 1, nullptr, sizeof buffer), kBufferOverflow);
    // The refused calls must leave the caller's buffer as it was; the fill was renewed above so
    // that this can be seen.
    EXPECT_EQ(buffer[0], 0xAA);
    EXPECT_EQ(DosQFileInfo(77, 1, buffer, sizeof buffer), kInvalidHandle);
}

TEST_F(Os2Files, SetFileInfoSetsTheStampsItIsGiven) {
    // The seconds are even because DOS times count in steps of two; an odd second wouldn't come
    // back as given.
    const host::DosStamp written = host::make_stamp(1991, 3, 14, 10, 22, 30);
    const host::DosStamp accessed = host::make_stamp(1992, 1, 2, 3, 4, 6);
    const std::time_t kept = testsupport::utc(2000, 6, 1, 12, 0, 0);
    tree.set_mtime("file.txt", kept);
    // Reads the stamps from the host instead of through DosQFileInfo, so that an error shared by
    // setting and querying can't hide itself.
    auto times = [&] {
        struct stat st {};
        ::stat(tree.path("file.txt").c_str(), &st);
        return std::make_pair(st.st_atime, st.st_mtime);
    };
    struct Case {
        const char* what;
        host::DosStamp accessed, written;
        std::time_t atime, mtime;
    } cases[] = {
        {"both", accessed, written, testsupport::utc(1992, 1, 2, 3, 4, 6), testsupport::utc(1991, 3, 14, 10, 22, 30)},
        {"zeros leave a stamp as it is", {0, 0}, written, kept, testsupport::utc(1991, 3, 14, 10, 22, 30)},
        {"only the access", accessed, {0, 0}, testsupport::utc(1992, 1, 2, 3, 4, 6), kept},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts the file back before each row, as a row with zeros expects the earlier stamp and
        // not that of the row before. The access time is expected to be kept too, so this has to
        // set both.
        tree.set_mtime("file.txt", kept);
        Opened o = open("C:\\FILE.TXT", kOpenIfExists, kAccessWrite | kDenyWrite);
        ASSERT_EQ(o.rc, 0);
        FileStatus st{};
        st.created_date = host::make_stamp(1985, 1, 1, 0, 0, 0).date;  // can't be set, and isn't
        st.accessed_date = c.accessed.date;
        st.accessed_time = c.accessed.time;
        st.written_date = c.written.date;
        st.written_time = c.written.time;
        st.size = 12345;  // past the 12 bytes used
        // The 12 bytes are the three date and time pairs of two bytes a field; the size behind
        // them isn't looked at, as the unchanged content shows.
        EXPECT_EQ(DosSetFileInfo(o.file, 1, &st, 12), 0);
        EXPECT_EQ(close(o.file), 0);
        // Compared after closing, so a stamp altered by the close would show, and before the
        // content is read, since reading may move the access time.
        EXPECT_EQ(times(), std::make_pair(c.atime, c.mtime));
        EXPECT_EQ(tree.content("file.txt"), "old");
    }

    Opened o = open("C:\\FILE.TXT", kOpenIfExists, kAccessWrite | kDenyWrite);
    ASSERT_EQ(o.rc, 0);
    FileStatus st{};
    // Not zero, so it isn't taken as a request to leave the stamp alone; it has to be checked as a
    // date and refused.
    st.written_date = 1;  // month 0
    st.written_time = 1;
    EXPECT_EQ(DosSetFileInfo(o.file, 1, &st, 12), kInvalidParameter);
    EXPECT_EQ(DosSetFileInfo(o.file, 1, &st, 11), kInvalidParameter);
    EXPECT_EQ(DosSetFileInfo(o.file, 2, &st, sizeof st), kInvalidLevel);
    EXPECT_EQ(DosSetFileInfo(99, 1, &st, sizeof st), kInvalidHandle);
    Opened r = open("C:\\FILE.TXT", kOpenIfExists, kAccessRead | kDenyNone);
    ASSERT_EQ(r.rc, 0);
    // Starts again with a valid date, so that the refusal can only come from the handle's access.
    st = FileStatus{};
    st.written_date = written.date;
    EXPECT_EQ(DosSetFileInfo(r.file, 1, &st, 12), kAccessDenied) << "read only";
}

// The order of the rows matters: the first deletes FILE.TXT, and the second relies on it being
// gone.
TEST_F(Os2Files, DeleteRemovesOnlyPlainFiles) {
    struct Case {
        const char* name;
        USHORT rc;
        const char* host;
    } cases[] = {
        {"C:\\FILE.TXT", 0, "file.txt"},
        {"C:\\FILE.TXT", kFileNotFound, "file.txt"},
        {"C:\\RO.TXT", kAccessDenied, "ro.txt"},
        {"C:\\DIR", kAccessDenied, "Dir"},
        {"C:\\LINK", kAccessDenied, "link"},
        {"C:\\NODIR\\X", kPathNotFound, "NODIR"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DosDelete(c.name, 0), c.rc) << c.name;
        // Of the codes in the table only kAccessDenied leaves something on the host; after
        // success, or when the name wasn't found, nothing may be there.
        EXPECT_EQ(tree.exists(c.host), c.rc != 0 && c.rc != kFileNotFound && c.rc != kPathNotFound) << c.name;
    }
    EXPECT_EQ(DosDelete("C:\\RO.TXT", 1), kInvalidParameter);
}

// Uses up the segments of the process and gives them back, since later tests draw on the same
// supply.
TEST_F(Os2Files, SegmentsUntilThereIsNoRoom) {
    SEL big = kGarbage, whole = kGarbage;
    ASSERT_EQ(DosAllocSeg(0xFFFF, &big, 0), 0);
    ASSERT_EQ(DosAllocSeg(0, &whole, 0x0007), 0) << "0 is 64 KiB; the flags change nothing";
    EXPECT_NE(big, whole);
    auto* a = static_cast<unsigned char*>(segment_address(big));
    auto* b = static_cast<unsigned char*>(segment_address(whole));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a[0], 0);
    // The last byte of a segment of 0xFFFF bytes is at 0xFFFE. This has to be checked before the
    // memset calls below overwrite it.
    EXPECT_EQ(a[0xFFFE], 0) << "zero-filled";
    std::memset(a, 1, 0xFFFF);
    std::memset(b, 2, 0x10000);
    // Both segments were filled to their full length, the second with 2, so a 1 here shows that
    // they don't overlap.
    EXPECT_EQ(a[0xFFFE], 1);

    SEL sel = kGarbage;
    EXPECT_EQ(DosAllocSeg(16, &sel, 0x0008), kInvalidParameter);
    // A refused allocation sets the selector to 0, which is not a valid one: DosFreeSeg refuses it
    // below.
    EXPECT_EQ(sel, 0);
    EXPECT_EQ(DosAllocSeg(16, nullptr, 0), kInvalidParameter);

    std::vector<SEL> small;
    for (;;) {
        sel = kGarbage;
        USHORT rc = DosAllocSeg(1, &sel, 0);
        if (rc != 0) {
            EXPECT_EQ(rc, kNotEnoughMemory);
            EXPECT_EQ(sel, 0);
            break;
        }
        small.push_back(sel);
        // Ends the loop if the calls never run out, which would otherwise go on taking memory.
        ASSERT_LE(small.size(), kSegmentLimit);
    }
    // Another test of this process may hold a segment or two.
    EXPECT_LE(small.size() + 2, kSegmentLimit);
    // The 2 stands for big and whole, which are still held. The lower bound leaves room for 4
    // segments held elsewhere in the process.
    EXPECT_GE(small.size() + 2, kSegmentLimit - 4);
    // Needs more than 100 segments to have been allocated, so the limit has to stay well above
    // that.
    ASSERT_EQ(DosFreeSeg(small[100]), 0);
    EXPECT_EQ(segment_address(small[100]), nullptr);
    EXPECT_EQ(DosFreeSeg(small[100]), kAccessDenied);
    // There was no room left before the free, so success here can only come from the place just
    // released.
    ASSERT_EQ(DosAllocSeg(1, &sel, 0), 0) << "a freed segment's room serves again";
    // Takes the place of the freed selector, so that the loop below frees each one once.
    small[100] = sel;
    for (SEL s : small) EXPECT_EQ(DosFreeSeg(s), 0);
    EXPECT_EQ(DosFreeSeg(big), 0);
    EXPECT_EQ(DosFreeSeg(whole), 0);
    EXPECT_EQ(DosFreeSeg(0), kAccessDenied);
    EXPECT_EQ(segment_address(0x1234), nullptr);
}

}  // namespace
