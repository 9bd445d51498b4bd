// docopyfile of each build: byte-identical copies with the source's
// stamps, the result codes and the system's code left in errno, no file
// left open and no partial copy left behind, and the one buffer, obtained
// at the first call and kept.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sys/sys.h"
#include "unit/support/host_tree.h"
#include "unit/support/tmpfs.h"

namespace {

using testsupport::content_of;

using ramix::sys::docopyfile;

#if RAMIX_OS2
constexpr bool kOs2 = true;
#else
constexpr bool kOs2 = false;
#endif

using testsupport::pattern;

class CopyPrimitive : public testsupport::DriveTest {
protected:
    void SetUp() override {
        DriveTest::SetUp();
        tree.mkdir("c/SRC");
        tree.mkdir("d/DST");
        map("C=" + tree.path("c") + ";D=" + tree.path("d"));
    }
    std::string src(const std::string& name) const { return tree.path("c/SRC/" + name); }
    std::string dst(const std::string& name) const { return tree.path("d/DST/" + name); }
    // A copy that must succeed, between files that exist.
    void copyok(const char* from = "C:\\SRC\\A", const char* to = "D:\\DST\\A") {
        errno = 0;
        ASSERT_EQ(docopyfile(from, to), ramix::sys::CP_OK) << "errno " << errno;
    }
};

// Sizes around the 65,535 bytes of one read.
TEST_F(CopyPrimitive, CopiesAreByteIdenticalWithTheSourcesStamps) {
    const std::time_t written = testsupport::utc(1999, 12, 31, 23, 59, 59);
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                             std::size_t{1048577}}) {
        SCOPED_TRACE(size);
        std::string name = "F" + std::to_string(size);
        tree.write("c/SRC/" + name, pattern(size));
        tree.set_mtime("c/SRC/" + name, written);
        errno = 4321;
        EXPECT_EQ(docopyfile(("C:\\SRC\\" + name).c_str(), ("D:\\DST\\" + name).c_str()), ramix::sys::CP_OK);
        EXPECT_EQ(errno, 4321) << "a copy leaves errno as it was";
        EXPECT_TRUE(content_of(dst(name)) == pattern(size)) << "the copy differs";
        struct stat st {};
        ASSERT_EQ(::stat(dst(name).c_str(), &st), 0);
        // The two seconds of a stamp.
        EXPECT_EQ(st.st_mtime, written - 1);
    }
}

TEST_F(CopyPrimitive, AnExistingDestinationIsReplacedWhole) {
    tree.write("c/SRC/A", "short");
    tree.write("d/DST/A", "a longer, older content");
    copyok();
    EXPECT_EQ(content_of(dst("A")), "short");
}

// Each failure gives its result with the system's code in errno; nothing
// is made or emptied at the destination.
TEST_F(CopyPrimitive, FailuresGiveTheirResultAndTheSystemsCode) {
    const bool xattrs = tree.xattrs_supported();
    tree.write("c/SRC/A", "source");
    tree.write("c/SRC/HELD", "held");
    tree.mkdir("c/SRC/DIR");
    tree.write("d/DST/RO", "keep", 0444);
    tree.write("d/DST/HIDDEN", "keep");
    if (xattrs) {
        ASSERT_TRUE(tree.set_dosattrib("d/DST/HIDDEN", "0x22"));
    }
    tree.write("d/DST/INUSE", "keep");
    tree.mkdir("d/DST/ISDIR");
    int writers[2] = {::open(src("HELD").c_str(), O_WRONLY), ::open(dst("INUSE").c_str(), O_WRONLY)};
    ASSERT_GE(writers[0], 0);
    ASSERT_GE(writers[1], 0);
    // Drive E: is the source's folder again, under another name.
    map("C=" + tree.path("c") + ";D=" + tree.path("d") + ";E=" + tree.path("c/SRC"));

    struct Case {
        const char* what;
        const char* from;
        const char* to;
        int result;
        int code;
        const char* host;      // the destination's host entry
        const char* content;   // its content afterwards, nullptr: none
    } cases[] = {
        {"no source", "C:\\SRC\\NONE", "D:\\DST\\NEW", ramix::sys::CP_NOSOURCE, kOs2 ? 110 : 2, "NEW", nullptr},
        {"no source folder", "C:\\NODIR\\A", "D:\\DST\\NEW", ramix::sys::CP_NOSOURCE, 3, "NEW", nullptr},
        {"a source held open for writing", "C:\\SRC\\HELD", "D:\\DST\\NEW", ramix::sys::CP_NOSOURCE, 32, "NEW",
         nullptr},
        {"a source that is a folder", "C:\\SRC\\DIR", "D:\\DST\\NEW", ramix::sys::CP_NOSOURCE, 5, "NEW", nullptr},
        {"no destination folder", "C:\\SRC\\A", "D:\\NODIR\\NEW", ramix::sys::CP_NODEST, 3, "NEW", nullptr},
        {"a folder of that name", "C:\\SRC\\A", "D:\\DST\\ISDIR", ramix::sys::CP_NODEST, 5, "ISDIR", nullptr},
        {"a read-only destination", "C:\\SRC\\A", "D:\\DST\\RO", ramix::sys::CP_NODEST, 5, "RO", "keep"},
        {"a hidden destination", "C:\\SRC\\A", "D:\\DST\\HIDDEN", ramix::sys::CP_NODEST, 5, "HIDDEN", "keep"},
        {"a destination held open for writing", "C:\\SRC\\A", "D:\\DST\\INUSE", ramix::sys::CP_NODEST, 32, "INUSE",
         "keep"},
        {"the source itself, by another name", "C:\\SRC\\A", "E:\\a", ramix::sys::CP_NODEST, 32, "../../c/SRC/A",
         "source"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!xattrs && std::string(c.to).find("HIDDEN") != std::string::npos) continue;
        errno = 0;
        EXPECT_EQ(docopyfile(c.from, c.to), c.result);
        EXPECT_EQ(errno, c.code);
        if (c.content != nullptr) {
            EXPECT_EQ(content_of(dst(c.host)), c.content);
        } else if (std::string(c.host) != "ISDIR") {
            EXPECT_FALSE(testsupport::present(dst(c.host)));
        }
    }
    ::close(writers[0]);
    ::close(writers[1]);
    EXPECT_EQ(content_of(src("A")), "source");
}

// A failed call closes what it opened: more failures than the system has
// handles, and a copy still succeeds.
TEST_F(CopyPrimitive, FailedCopiesLeaveNoFileOpen) {
    tree.write("c/SRC/A", "source");
    tree.mkdir("d/DST/ISDIR");
    for (int i = 0; i < 40; ++i) ASSERT_EQ(docopyfile("C:\\SRC\\A", "D:\\DST\\ISDIR"), ramix::sys::CP_NODEST) << i;
    copyok();
    EXPECT_EQ(content_of(dst("A")), "source");
}

// A source that fails while it is read: /proc/PID/mem opens like a file
// but can't be read from its start. The destination made for it goes, and
// a file that had its name keeps what it held.
TEST_F(CopyPrimitive, ASourceThatCantBeReadLeavesNoCopy) {
    std::string proc = "/proc/" + std::to_string(::getpid());
    map("C=" + tree.path("c") + ";D=" + tree.path("d") + ";P=" + proc);
    tree.write("d/DST/OLD", "an older copy");
    for (const char* to : {"D:\\DST\\NEW", "D:\\DST\\OLD"}) {
        SCOPED_TRACE(to);
        errno = 0;
        EXPECT_EQ(docopyfile("P:\\MEM", to), ramix::sys::CP_NOREAD);
        EXPECT_NE(errno, 0);
    }
    EXPECT_FALSE(testsupport::present(dst("NEW")));
    EXPECT_EQ(content_of(dst("OLD")), "an older copy");
}

// A full disk: the write that falls short gives result 4 with errno 0, and
// no partial copy is left; a file that had the name keeps what it held.
TEST_F(CopyPrimitive, AFullDiskLeavesNoPartialCopy) {
    std::string why;
    if (!testsupport::mount_tmpfs(tree.path("d/DST"), "256k", why)) GTEST_SKIP() << "can't mount a tmpfs: " << why;
    tree.write("c/SRC/BIG", pattern(1 << 20));
    tree.write("d/DST/OLD", "an older copy");
    for (const char* name : {"BIG", "OLD"}) {
        SCOPED_TRACE(name);
        errno = 1234;
        int result = docopyfile("C:\\SRC\\BIG", ("D:\\DST\\" + std::string(name)).c_str());
        EXPECT_EQ(result, ramix::sys::CP_NOWRITE);
        EXPECT_EQ(errno, 0);
    }
    bool left = testsupport::present(dst("BIG"));
    std::string old = content_of(dst("OLD"));
    testsupport::unmount(tree.path("d/DST"));
    EXPECT_FALSE(left);
    EXPECT_EQ(old, "an older copy");
}

#if RAMIX_OS2

// Takes every segment the process has room for.
std::vector<os2::SEL> take_all_segments() {
    std::vector<os2::SEL> taken;
    os2::SEL sel = 0;
    while (os2::DosAllocSeg(1, &sel, 0) == 0) taken.push_back(sel);
    return taken;
}

TEST_F(CopyPrimitive, TheBufferIsObtainedOnceAndKept) {
    tree.write("c/SRC/A", pattern(200000));
    copyok();
    // With no room for another segment, the next copies still run.
    std::vector<os2::SEL> taken = take_all_segments();
    copyok();
    copyok();
    for (os2::SEL s : taken) os2::DosFreeSeg(s);
    EXPECT_TRUE(content_of(dst("A")) == pattern(200000));
}

// Without room for the buffer: result 5 and the system's code; the next
// call tries again. In a process of its own, whose first copy this is.
TEST_F(CopyPrimitive, NoRoomForTheBuffer) {
    tree.write("c/SRC/A", "source");
    // Run anew, so that no copy before has obtained the buffer.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::vector<os2::SEL> taken = take_all_segments();
            errno = 0;
            bool refused = docopyfile("C:\\SRC\\A", "D:\\DST\\A") == ramix::sys::CP_NOMEM && errno == 8 &&
                           ::access(dst("A").c_str(), F_OK) != 0;
            os2::DosFreeSeg(taken.back());
            bool copied = docopyfile("C:\\SRC\\A", "D:\\DST\\A") == ramix::sys::CP_OK;
            std::exit(refused && copied ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

#else

struct Arena {
    // The largest block free, as a request that can't be met tells it.
    static std::uint16_t largest() {
        dos::Registers regs;
        regs.set_ah(dos::kAllocateMemory);
        regs.bx = 0xFFFF;
        dos::int21(regs);
        return regs.bx;
    }
    static std::uint16_t take(std::uint16_t paragraphs) {
        dos::Registers regs;
        regs.set_ah(dos::kAllocateMemory);
        regs.bx = paragraphs;
        dos::int21(regs);
        EXPECT_FALSE(regs.carry);
        return regs.ax;
    }
};

TEST_F(CopyPrimitive, TheBufferIsObtainedOnceAndKept) {
    tree.write("c/SRC/A", pattern(200000));
    copyok();
    std::uint16_t free = Arena::largest();
    copyok();
    copyok();
    EXPECT_EQ(Arena::largest(), free);
    EXPECT_TRUE(content_of(dst("A")) == pattern(200000));
}

// With less than 64 KiB free, the largest free block serves whole: here
// 100 paragraphs, 1,600 bytes a read. In a process of its own, whose
// first copy this is.
TEST_F(CopyPrimitive, ALargestFreeBlockServesWhenLessThan64KiBIsFree) {
    tree.write("c/SRC/A", pattern(1048577));
    // Run anew, so that no copy before has obtained the buffer.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Arena::take(static_cast<std::uint16_t>(Arena::largest() - 101));
            bool small = Arena::largest() == 100;
            bool copied = docopyfile("C:\\SRC\\A", "D:\\DST\\A") == ramix::sys::CP_OK;
            bool kept = Arena::largest() == 0;
            std::exit(small && copied && kept && content_of(dst("A")) == pattern(1048577) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// No block at all, or one of no paragraphs: result 5 with the system's
// code, rather than a read of 0 bytes taken for the end of the file.
TEST_F(CopyPrimitive, NoRoomForTheBuffer) {
    tree.write("c/SRC/A", "source");
    // Run anew, so that no copy before has obtained the buffer.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Arena::take(Arena::largest());
            bool none = Arena::largest() == 0;
            errno = 0;
            bool refused = docopyfile("C:\\SRC\\A", "D:\\DST\\A") == ramix::sys::CP_NOMEM && errno == 8 &&
                           ::access(dst("A").c_str(), F_OK) != 0;
            std::exit(none && refused ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

#endif

}  // namespace
