// The interrupt 21h stand-in: searches that live in the transfer area,
// drives and directories, the allocation unit, attributes, verify, getcwd.
#include "platform/dos/int21.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dos/clib.h"
#include "unit/support/host_tree.h"
#include "unit/support/record_file.h"

namespace {

using namespace dos;
using Names = std::vector<std::string>;

// Only AH is set here; each test fills in the inputs that its function reads. Results come back in
// the same Registers, so tests start again from call() for the next function rather than reuse the
// old values.
Registers call(std::uint8_t function) {
    Registers regs;
    regs.set_ah(function);
    return regs;
}

// The area is a pointer that outlives this call: every later search writes through it until
// another one is set, so the record has to live that long. Null brings back the initial area.
void set_area(FindRecord* record) {
    Registers regs = call(kSetTransferArea);
    regs.ds_dx = record;
    int21(regs);
}

void* get_area() {
    Registers regs = call(kGetTransferArea);
    int21(regs);
    return regs.es_bx;
}

// Find-first into the current transfer area; 0 or the error code.
int find_first(const char* spec, std::uint16_t mask = 0) {
    // The match isn't returned: it lands in whichever record set_area named last.
    Registers regs = call(kFindFirst);
    regs.cx = mask;
    regs.ds_dx = const_cast<char*>(spec);
    int21(regs);
    return regs.carry ? regs.ax : 0;
}

// Takes no spec, because what to continue is read from the current transfer area. Which search
// goes on therefore depends wholly on the last set_area.
int find_next() {
    Registers regs = call(kFindNext);
    int21(regs);
    return regs.carry ? regs.ax : 0;
}

// Two directories with three files each, whose names differ by letter, so a result shows at once
// which search it came from. The host names are lower case while the tests ask in upper case.
class DosCalls : public testsupport::DriveTest {
protected:
    void SetUp() override {
        DriveTest::SetUp();
        tree.mkdir("one");
        tree.mkdir("two");
        for (const char* name : {"one/a1", "one/a2", "one/a3", "two/b1", "two/b2", "two/b3"})
            tree.write(name);
        map_c();
    }
    void TearDown() override {
        // The records are locals of the test bodies and are gone by now; the transfer area mustn't
        // go on pointing at one.
        set_area(nullptr);
        DriveTest::TearDown();
    }

    // Runs a search to its end with the record as transfer area throughout.
    Names drain(FindRecord& r) {
        // The first match is missing from the result, since find_first has already put it in the
        // record: after a search of ONE that found a1, this gives a2 and a3. The record stays the
        // transfer area afterwards.
        Names out;
        set_area(&r);
        while (find_next() == 0) out.emplace_back(r.name);
        return out;
    }
};

TEST_F(DosCalls, InterleavedSearchesEachContinueFromTheirOwnRecord) {
    FindRecord r1{}, r2{};
    set_area(&r1);
    ASSERT_EQ(find_first("C:\\ONE\\*.*"), 0);
    set_area(&r2);
    ASSERT_EQ(find_first("C:\\TWO\\*.*"), 0);
    Names seen1{r1.name}, seen2{r2.name};
    // Two matches are left in each search after find_first, so the third round finds nothing and
    // adds no name.
    for (int round = 0; round < 3; ++round) {
        set_area(&r1);
        if (find_next() == 0) seen1.emplace_back(r1.name);
        set_area(&r2);
        if (find_next() == 0) seen2.emplace_back(r2.name);
    }
    EXPECT_EQ(seen1, (Names{"a1", "a2", "a3"}));
    EXPECT_EQ(seen2, (Names{"b1", "b2", "b3"}));
}

TEST_F(DosCalls, ForgettingToSwitchRecordsContinuesTheWrongSearch) {
    FindRecord r1{}, r2{};
    set_area(&r1);
    ASSERT_EQ(find_first("C:\\ONE\\*.*"), 0);
    set_area(&r2);
    ASSERT_EQ(find_first("C:\\TWO\\*.*"), 0);
    // Meant to continue the first search, but r2 is still the transfer area.
    ASSERT_EQ(find_next(), 0);
    EXPECT_STREQ(r2.name, "b2");
    EXPECT_STREQ(r1.name, "a1");
    // The first search itself is untouched and goes on from where it was.
    EXPECT_EQ(drain(r1), (Names{"a2", "a3"}));
}

TEST_F(DosCalls, RecordsThatDescribeNoSearchGiveNoMoreFiles) {
    FindRecord fresh{};
    set_area(&fresh);
    EXPECT_EQ(find_next(), kNoMoreFiles);

    FindRecord garbage;
    // Unlike the zeroed record above, this one has something in every field, and must still be
    // refused as naming no search.
    std::memset(&garbage, 0x5A, sizeof garbage);
    set_area(&garbage);
    EXPECT_EQ(find_next(), kNoMoreFiles);

    // A search at its end describes nothing any more.
    FindRecord r{};
    set_area(&r);
    ASSERT_EQ(find_first("C:\\TWO\\B3"), 0);
    EXPECT_EQ(find_next(), kNoMoreFiles);
    EXPECT_EQ(find_next(), kNoMoreFiles);

    // Nor does a record whose search failed.
    ASSERT_EQ(find_first("C:\\ONE\\*.*"), 0);
    // The record described a live search with a2 still to come; the failure has to end that one
    // too, or the next call would return a2.
    EXPECT_EQ(find_first("C:\\ONE\\*.NONE"), kNoMoreFiles);
    EXPECT_EQ(find_next(), kNoMoreFiles);
}

TEST_F(DosCalls, ARecordCopiedBeforeANewSearchNamesAFreedSearch) {
    FindRecord r{}, copy{};
    set_area(&r);
    ASSERT_EQ(find_first("C:\\ONE\\*.*"), 0);
    // Both records now name the same search, which the copy alone still names once r is used
    // again.
    std::memcpy(&copy, &r, sizeof r);
    // A new search into the same record replaces the one it described,
    // whose listing is dropped then.
    ASSERT_EQ(find_first("C:\\TWO\\*.*"), 0);
    set_area(&copy);
    EXPECT_EQ(find_next(), kNoMoreFiles);
    EXPECT_EQ(drain(r), (Names{"b2", "b3"}));
}

TEST_F(DosCalls, ManyAbandonedSearchesStillLeaveTheLiveOnesAlone) {
    // The existence test's pattern: a find-first per call, never continued,
    // each into the same record.
    FindRecord work{}, walk{};
    set_area(&walk);
    ASSERT_EQ(find_first("C:\\ONE\\*.*"), 0);
    set_area(&work);
    // Each search has a single match and replaces the one before it in work. The walk is older
    // than all of them, so it would be the first to go if searches were dropped by age or number.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(find_first("C:\\TWO\\B1"), 0);
    EXPECT_EQ(drain(walk), (Names{"a2", "a3"}));
}

TEST_F(DosCalls, SearchFailures) {
    FindRecord r{};
    set_area(&r);
    EXPECT_EQ(find_first("C:\\NONE\\*.*"), kPathNotFound);
    // An unmapped drive gives the same code as a missing directory, while an existing directory
    // without a match gives kNoMoreFiles.
    EXPECT_EQ(find_first("Q:\\*.*"), kPathNotFound);
    EXPECT_EQ(find_first("C:\\ONE\\X*"), kNoMoreFiles);
    // The mask applies: a search for files finds no directories.
    EXPECT_EQ(find_first("C:\\ONE"), kNoMoreFiles);
    ASSERT_EQ(find_first("C:\\ONE", 0x10), 0);
    EXPECT_EQ(+r.attributes, 0x10);
}

TEST_F(DosCalls, TransferAreaStartsAsARecordOfItsOwn) {
    void* initial = get_area();
    ASSERT_NE(initial, nullptr);
    FindRecord r{};
    set_area(&r);
    EXPECT_EQ(get_area(), &r);
    set_area(nullptr);
    EXPECT_EQ(get_area(), initial);
    // Searches work in it too.
    ASSERT_EQ(find_first("C:\\ONE\\*.*"), 0);
    EXPECT_STREQ(static_cast<FindRecord*>(initial)->name, "a1");
}

TEST_F(DosCalls, RecordDescribesTheFileAndNothingPastItsName) {
    testsupport::RecordFile file(tree);
    FindRecord r;
    // The fill makes any byte that the search writes visible, which the last check relies on.
    std::memset(&r, 0xAA, sizeof r);
    set_area(&r);
    // The mask 0x16 is hidden (0x02), system (0x04) and directory (0x10), so the file is found
    // with those attributes too.
    ASSERT_EQ(find_first("C:\\REPORT.QUARTERLY.DATA", 0x16), 0);
    EXPECT_STREQ(r.name, testsupport::RecordFile::kName);
    EXPECT_EQ(+r.attributes, file.attributes);
    // The unary plus makes a temporary, so EXPECT_EQ binds its references to that and not to the
    // record's field.
    EXPECT_EQ(+r.size, testsupport::RecordFile::kSize);
    EXPECT_EQ(+r.date, testsupport::RecordFile::kWritten.date);
    EXPECT_EQ(+r.time, testsupport::RecordFile::kWritten.time);
    auto* bytes = reinterpret_cast<unsigned char*>(&r);
    // The index is that of the first byte behind the name's terminating NUL.
    EXPECT_EQ(bytes[offsetof(FindRecord, name) + std::strlen(testsupport::RecordFile::kName) + 1], 0xAA);
}

TEST_F(DosCalls, CurrentDriveAndDirectory) {
    tree.mkdir("Work/Deeper");
    tree.mkdir("d/Data");
    map("C=" + tree.root() + ";D=" + tree.path("d"));
    Registers regs = call(kCurrentDisk);
    int21(regs);
    EXPECT_EQ(regs.al(), 2);  // C, counted from A as 0

    char dir[64];
    // With no NUL in the buffer beforehand, the empty string below can only come from the call.
    std::memset(dir, 'z', sizeof dir);
    regs = call(kCurrentDir);
    // Drives are counted in two ways: here 0 is the current drive and 3 is C, whereas kCurrentDisk
    // and kSelectDisk count A as 0, which makes C 2 and D 3.
    regs.set_dl(0);
    regs.ds_si = dir;
    int21(regs);
    ASSERT_FALSE(regs.carry);
    EXPECT_STREQ(dir, "");

    regs = call(kChangeDir);
    regs.ds_dx = const_cast<char*>("\\WORK\\DEEPER");
    int21(regs);
    ASSERT_FALSE(regs.carry);
    regs = call(kCurrentDir);
    regs.set_dl(3);
    regs.ds_si = dir;
    int21(regs);
    ASSERT_FALSE(regs.carry);
    EXPECT_STREQ(dir, "WORK\\DEEPER");

    regs = call(kCurrentDir);
    regs.set_dl(5);
    regs.ds_si = dir;
    int21(regs);
    EXPECT_TRUE(regs.carry);
    EXPECT_EQ(regs.ax, kInvalidDrive);

    regs = call(kChangeDir);
    regs.ds_dx = const_cast<char*>("C:\\NONE");
    int21(regs);
    EXPECT_TRUE(regs.carry);
    EXPECT_EQ(regs.ax, kPathNotFound);

    // Select D: AL tells how many drives there are, up to the last mapped.
    regs = call(kSelectDisk);
    regs.set_dl(3);
    int21(regs);
    EXPECT_EQ(regs.al(), 4);
    regs = call(kCurrentDisk);
    int21(regs);
    EXPECT_EQ(regs.al(), 3);
    // An unmapped drive isn't selected, without a word.
    regs = call(kSelectDisk);
    regs.set_dl(7);
    int21(regs);
    regs = call(kCurrentDisk);
    int21(regs);
    EXPECT_EQ(regs.al(), 3);
}

TEST_F(DosCalls, CurrentDirectoryMustFitSixtyFourBytes) {
    std::string deep;
    // The length goes 9, 19, 29 and so on to 69, the first to reach 64: seven names of nine
    // letters with six separators.
    while (deep.size() < 64) {
        if (!deep.empty()) deep += '/';
        deep.append(9, 'd');
    }
    tree.mkdir(deep);
    std::string dos = "\\" + deep;
    for (char& c : dos)
        if (c == '/') c = '\\';
    Registers regs = call(kChangeDir);
    regs.ds_dx = dos.data();
    int21(regs);
    ASSERT_FALSE(regs.carry);
    char dir[64];
    regs = call(kCurrentDir);
    regs.ds_si = dir;
    int21(regs);
    EXPECT_TRUE(regs.carry);
    EXPECT_EQ(regs.ax, kBufferOverflow);
    char path[128];
    errno = 0;
    // The path would need 73 bytes: "C:\", 69 characters and the NUL. It fails although 128 are
    // offered. The local string dos doesn't hide the namespace, as a name before :: is looked up
    // only among namespaces, types and templates.
    EXPECT_EQ(dos::getcwd(path, sizeof path), nullptr);
    EXPECT_EQ(errno, ERANGE);
}

TEST_F(DosCalls, GetcwdGivesTheCurrentDriveAndDirectory) {
    tree.mkdir("Work");
    char path[16];
    ASSERT_EQ(dos::getcwd(path, sizeof path), path);
    EXPECT_STREQ(path, "C:\\");
    Registers regs = call(kChangeDir);
    regs.ds_dx = const_cast<char*>("work");
    int21(regs);
    ASSERT_FALSE(regs.carry);
    // "C:\work" takes exactly 8 bytes with its NUL, so 8 succeeds and 7 fails. The directory comes
    // back as spelled in the change, not as the host's "Work".
    ASSERT_EQ(dos::getcwd(path, 8), path);
    EXPECT_STREQ(path, "C:\\work");
    errno = 0;
    EXPECT_EQ(dos::getcwd(path, 7), nullptr);
    EXPECT_EQ(errno, ERANGE);
}

TEST_F(DosCalls, DriveInfoGivesTheAllocationUnit) {
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(tree.root().c_str(), &vfs), 0);
    for (std::uint8_t dl : {0, 3}) {
        Registers regs = call(kDriveInfo);
        regs.set_dl(dl);
        int21(regs);
        // AL holds sectors per allocation unit: a host fragment size of 4096 gives 8 sectors of
        // 512 bytes.
        EXPECT_EQ(regs.al(), vfs.f_frsize / 512) << int{dl};
        EXPECT_EQ(regs.cx, 512);
        EXPECT_GT(regs.dx, 0);
        ASSERT_NE(regs.ds_bx, nullptr);
        EXPECT_EQ(*static_cast<std::uint8_t*>(regs.ds_bx), 0xF8);
    }
    Registers regs = call(kDriveInfo);
    regs.set_dl(4);  // D, not mapped
    int21(regs);
    // This function reports a bad drive through AL, not through an error code in AX.
    EXPECT_EQ(regs.al(), 0xFF);
}

TEST_F(DosCalls, Attributes) {
    Registers regs = call(kFileAttributes);
    regs.set_al(0);
    regs.ds_dx = const_cast<char*>("C:\\ONE\\A1");
    int21(regs);
    ASSERT_FALSE(regs.carry);
    EXPECT_EQ(regs.cx, 0x20);

    regs = call(kFileAttributes);
    regs.set_al(1);
    // Archive (0x20) with read-only (0x01); the latter shows on the host as the loss of all write
    // bits.
    regs.cx = 0x21;
    regs.ds_dx = const_cast<char*>("C:\\ONE\\A1");
    int21(regs);
    ASSERT_FALSE(regs.carry);
    EXPECT_EQ(tree.mode("one/a1") & 0222, 0u);

    regs = call(kFileAttributes);
    regs.set_al(0);
    regs.ds_dx = const_cast<char*>("C:\\ONE\\NONE");
    int21(regs);
    EXPECT_TRUE(regs.carry);
    EXPECT_EQ(regs.ax, kFileNotFound);
}

TEST_F(DosCalls, VerifyFlagAndUnknownFunctions) {
    Registers regs = call(kGetVerify);
    int21(regs);
    EXPECT_EQ(regs.al(), 0);
    regs = call(kSetVerify);
    regs.set_al(1);
    int21(regs);
    regs = call(kGetVerify);
    int21(regs);
    EXPECT_EQ(regs.al(), 1);

    // A function number that isn't handled sets carry and gives error 1, DOS's code for an invalid
    // function.
    regs = call(0x99);
    int21(regs);
    EXPECT_TRUE(regs.carry);
    EXPECT_EQ(regs.ax, 1);
}

}  // namespace
