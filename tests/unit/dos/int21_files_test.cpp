// Interrupt 21h's file and memory functions: open (3Dh) and create (3Ch)
// with their refusals and sharing, read (3Fh), write (40h), close (3Eh),
// delete (41h), the date and time of a handle (57h), the handle limit,
// and the memory arena (48h, 49h). Registers a call shouldn't touch are
// preset to values no call gives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/dos/int21.h"
#include "unit/support/host_tree.h"

namespace {

using namespace dos;

constexpr std::uint16_t kGarbage = 0xBEEF;

Registers call(std::uint8_t function, std::uint8_t al = 0) {
    Registers regs;
    regs.set_ah(function);
    regs.set_al(al);
    regs.bx = regs.cx = regs.dx = kGarbage;
    return regs;
}

class DosFiles : public testsupport::DriveTest {
protected:
    void SetUp() override {
        DriveTest::SetUp();
        xattrs_ = testsupport::write_open_cases(tree);
        map_c();
    }
    void TearDown() override {
        // close and free take what they end off the lists: the lists are
        // gone over as they were.
        for (std::uint16_t h : std::vector<std::uint16_t>(open_)) close(h);
        for (std::uint16_t s : std::vector<std::uint16_t>(blocks_)) free(s);
        DriveTest::TearDown();
    }

    // 3Dh or 3Ch: the error code or 0, the handle in handle.
    int open(const char* name, std::uint8_t al, std::uint16_t& handle) {
        Registers regs = call(kOpenFile, al);
        regs.ds_dx = const_cast<char*>(name);
        return finish(regs, handle);
    }
    int create(const char* name, std::uint16_t& handle, std::uint16_t attributes = 0) {
        Registers regs = call(kCreateFile);
        regs.cx = attributes;
        regs.ds_dx = const_cast<char*>(name);
        return finish(regs, handle);
    }
    int finish(Registers& regs, std::uint16_t& handle) {
        int21(regs);
        handle = regs.ax;
        if (regs.carry) return regs.ax;
        open_.push_back(regs.ax);
        return 0;
    }
    int close(std::uint16_t handle) {
        std::erase(open_, handle);
        Registers regs = call(kCloseFile);
        regs.bx = handle;
        int21(regs);
        return regs.carry ? regs.ax : 0;
    }
    // 3Fh or 40h: the error code or 0, the count in count.
    int move(std::uint8_t function, std::uint16_t handle, void* buffer, std::uint16_t size, std::uint16_t& count) {
        Registers regs = call(function);
        regs.bx = handle;
        regs.cx = size;
        regs.ds_dx = buffer;
        int21(regs);
        count = regs.ax;
        return regs.carry ? regs.ax : 0;
    }
    int allocate(std::uint16_t paragraphs, std::uint16_t& segment, std::uint16_t& largest) {
        Registers regs = call(kAllocateMemory);
        regs.bx = paragraphs;
        int21(regs);
        largest = regs.bx;
        segment = regs.ax;
        if (regs.carry) return regs.ax;
        blocks_.push_back(regs.ax);
        return 0;
    }
    int free(std::uint16_t segment) {
        std::erase(blocks_, segment);
        Registers regs = call(kFreeMemory);
        regs.es = segment;
        int21(regs);
        return regs.carry ? regs.ax : 0;
    }
    // The largest block free, as a request that can't be met tells it.
    std::uint16_t largest_free() {
        std::uint16_t segment = 0, largest = 0;
        EXPECT_EQ(allocate(0xFFFF, segment, largest), kNotEnoughMemory);
        return largest;
    }


    bool xattrs_ = false;
    std::vector<std::uint16_t> open_;
    std::vector<std::uint16_t> blocks_;
};

TEST_F(DosFiles, OpenTakesAccessAndSharingFromAl) {
    struct Case {
        const char* name;
        std::uint8_t al;
        int rc;
    } cases[] = {
        {"C:\\FILE.TXT", 0x00, 0},
        {"c:\\file.TXT", 0x01, 0},
        {"C:\\FILE.TXT", 0x02, 0},
        {"C:\\FILE.TXT", 0x42, 0},
        {"C:\\FILE.TXT", 0x92, 0},  // not inherited
        {"C:\\FILE.TXT", 0x03, kInvalidAccess},
        {"C:\\FILE.TXT", 0x08, kInvalidAccess},
        {"C:\\FILE.TXT", 0x50, kInvalidAccess},
        {"C:\\RO.TXT", 0x00, 0},
        {"C:\\RO.TXT", 0x01, kAccessDenied},
        {"C:\\RO.TXT", 0x02, kAccessDenied},
        {"C:\\HIDDEN.TXT", 0x02, 0},
        {"C:\\NONE.TXT", 0x00, kFileNotFound},
        {"C:\\NODIR\\X", 0x00, kPathNotFound},
        {"C:\\DIR", 0x00, kAccessDenied},
        {"C:\\LINK", 0x00, kAccessDenied},
        {"C:\\", 0x00, kAccessDenied},
    };
    for (const Case& c : cases) {
        if (!xattrs_ && std::strstr(c.name, "HIDDEN") != nullptr) continue;
        std::uint16_t handle = 0;
        EXPECT_EQ(open(c.name, c.al, handle), c.rc) << c.name << " " << std::hex << +c.al;
        if (c.rc == 0) {
            EXPECT_GE(handle, 5);
            EXPECT_LT(handle, 20);
            EXPECT_EQ(close(handle), 0);
        }
    }
    EXPECT_EQ(tree.content("file.txt"), "old") << "opening empties nothing";
}

TEST_F(DosFiles, CreateMakesOrEmptiesNormalFiles) {
    struct Case {
        const char* name;
        std::uint16_t attributes;
        int rc;
        const char* host;
        const char* content;  // afterwards; nullptr: it doesn't exist
    } cases[] = {
        {"C:\\NEW.TXT", 0, 0, "NEW.TXT", ""},
        {"C:\\REPL.TXT", 0, 0, "repl.txt", ""},
        {"C:\\ARCH.TXT", 0x20, 0, "ARCH.TXT", ""},
        {"C:\\RO.TXT", 0, kAccessDenied, "ro.txt", "keep"},
        {"C:\\HIDDEN.TXT", 0, kAccessDenied, "hidden.txt", "keep"},
        {"C:\\DIR", 0, kAccessDenied, "Dir", nullptr},
        {"C:\\LINK", 0, kAccessDenied, "link", "old"},
        {"C:\\NODIR\\X", 0, kPathNotFound, "NODIR", nullptr},
        {"C:\\MADE.TXT", 0x01, kAccessDenied, "MADE.TXT", nullptr},
        {"C:\\MADE.TXT", 0x02, kAccessDenied, "MADE.TXT", nullptr},
        {"C:\\MADE.TXT", 0x08, kAccessDenied, "MADE.TXT", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!xattrs_ && std::strstr(c.name, "HIDDEN") != nullptr) continue;
        std::uint16_t handle = 0;
        EXPECT_EQ(create(c.name, handle, c.attributes), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(close(handle), 0);
        }
        testsupport::expect_left(tree, c.host, c.content);
    }
    EXPECT_TRUE(std::filesystem::is_symlink(tree.path("link")));
}

TEST_F(DosFiles, ReadWriteAndTheWriteOfNoBytes) {
    std::uint16_t w = 0, count = 0;
    ASSERT_EQ(create("C:\\NEW.TXT", w), 0);
    EXPECT_EQ(move(kWriteFile, w, const_cast<char*>("hello, world"), 12, count), 0);
    EXPECT_EQ(count, 12);
    ASSERT_EQ(close(w), 0);

    std::uint16_t r = 0;
    ASSERT_EQ(open("C:\\NEW.TXT", 0x00, r), 0);
    char buffer[32];
    EXPECT_EQ(move(kReadFile, r, buffer, 5, count), 0);
    EXPECT_EQ(std::string(buffer, count), "hello");
    EXPECT_EQ(move(kReadFile, r, buffer, sizeof buffer, count), 0);
    EXPECT_EQ(std::string(buffer, count), ", world");
    EXPECT_EQ(move(kReadFile, r, buffer, sizeof buffer, count), 0);
    EXPECT_EQ(count, 0) << "at the end";
    EXPECT_EQ(move(kWriteFile, r, buffer, 1, count), kAccessDenied) << "read only";
    ASSERT_EQ(close(r), 0);

    // Writing no bytes cuts the file where it stands.
    std::uint16_t rw = 0;
    ASSERT_EQ(open("C:\\NEW.TXT", 0x02, rw), 0);
    EXPECT_EQ(move(kReadFile, rw, buffer, 5, count), 0);
    EXPECT_EQ(move(kWriteFile, rw, buffer, 0, count), 0);
    EXPECT_EQ(count, 0);
    ASSERT_EQ(close(rw), 0);
    EXPECT_EQ(tree.content("NEW.TXT"), "hello");

    std::uint16_t wo = 0;
    ASSERT_EQ(open("C:\\NEW.TXT", 0x01, wo), 0);
    EXPECT_EQ(move(kReadFile, wo, buffer, 1, count), kAccessDenied) << "written only";
    ASSERT_EQ(close(wo), 0);

    for (std::uint16_t h : {wo, std::uint16_t{0}, std::uint16_t{4}, std::uint16_t{19}, kGarbage}) {
        EXPECT_EQ(move(kReadFile, h, buffer, 1, count), kInvalidHandle) << h;
        EXPECT_EQ(move(kWriteFile, h, buffer, 1, count), kInvalidHandle) << h;
        EXPECT_EQ(close(h), kInvalidHandle) << h;
    }
}

// Fifteen files at once, as with twenty handles less the five standard
// ones; a file that can't have a handle is neither made nor emptied.
TEST_F(DosFiles, HandlesRunOut) {
    std::vector<std::uint16_t> handles;
    for (int i = 0; i < 15; ++i) {
        std::uint16_t h = 0;
        ASSERT_EQ(open("C:\\FILE.TXT", 0x40, h), 0) << i;
        handles.push_back(h);
    }
    std::uint16_t h = 0;
    EXPECT_EQ(create("C:\\MORE.TXT", h), kTooManyOpenFiles);
    EXPECT_FALSE(tree.exists("MORE.TXT"));
    EXPECT_EQ(create("C:\\FILE.TXT", h), kTooManyOpenFiles);
    EXPECT_EQ(tree.content("file.txt"), "old");
    ASSERT_EQ(close(handles[3]), 0);
    ASSERT_EQ(create("C:\\MORE.TXT", h), 0);
    EXPECT_EQ(h, handles[3]);
}

// Denying writers, compatibility mode included, refuses a file another
// process holds open for writing (this process's own writer counts as
// another for the host); create empties no such file. Within the
// program, a file open for reading isn't emptied through another name.
TEST_F(DosFiles, SharingAsFarAsTheHostCanTellIt) {
    int writer = ::open(tree.path("file.txt").c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    struct Case {
        std::uint8_t al;
        int rc;
    } cases[] = {{0x00, kSharingViolation}, {0x10, kSharingViolation}, {0x20, kSharingViolation},
                 {0x30, 0},                 {0x40, 0}};
    for (const Case& c : cases) {
        std::uint16_t h = 0;
        EXPECT_EQ(open("C:\\FILE.TXT", c.al, h), c.rc) << std::hex << +c.al;
        if (c.rc == 0) close(h);
    }
    std::uint16_t h = 0;
    EXPECT_EQ(create("C:\\FILE.TXT", h), kSharingViolation);
    EXPECT_EQ(tree.content("file.txt"), "old");
    ::close(writer);

    std::uint16_t reader = 0;
    ASSERT_EQ(open("C:\\FILE.TXT", 0x00, reader), 0);
    EXPECT_EQ(create("c:\\File.Txt", h), kSharingViolation);
    EXPECT_EQ(tree.content("file.txt"), "old");
}

TEST_F(DosFiles, DateAndTimeOfAHandle) {
    tree.set_mtime("file.txt", testsupport::utc(1991, 3, 14, 10, 22, 31));
    std::uint16_t h = 0;
    ASSERT_EQ(open("C:\\FILE.TXT", 0x00, h), 0);
    const host::DosStamp stamp = host::make_stamp(1991, 3, 14, 10, 22, 30);
    Registers regs = call(kFileStamp, 0);
    regs.bx = h;
    int21(regs);
    ASSERT_FALSE(regs.carry);
    EXPECT_EQ(regs.cx, stamp.time);
    EXPECT_EQ(regs.dx, stamp.date);

    // Set through a handle open for reading, as the system allows.
    regs = call(kFileStamp, 1);
    regs.bx = h;
    regs.cx = host::make_stamp(2001, 2, 3, 4, 5, 6).time;
    regs.dx = host::make_stamp(2001, 2, 3, 4, 5, 6).date;
    int21(regs);
    ASSERT_FALSE(regs.carry);
    ASSERT_EQ(close(h), 0);
    struct stat st {};
    ASSERT_EQ(::stat(tree.path("file.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, testsupport::utc(2001, 2, 3, 4, 5, 6));

    ASSERT_EQ(open("C:\\FILE.TXT", 0x00, h), 0);
    regs = call(kFileStamp, 1);
    regs.bx = h;
    regs.cx = 0;
    regs.dx = 1;  // month 0
    int21(regs);
    EXPECT_TRUE(regs.carry);
    regs = call(kFileStamp, 2);
    regs.bx = h;
    int21(regs);
    EXPECT_TRUE(regs.carry);
    EXPECT_EQ(regs.ax, kInvalidFunction);
    regs = call(kFileStamp, 0);
    regs.bx = 99;
    int21(regs);
    EXPECT_TRUE(regs.carry);
    EXPECT_EQ(regs.ax, kInvalidHandle);
}

TEST_F(DosFiles, DeleteRemovesOnlyPlainFiles) {
    struct Case {
        const char* name;
        int rc;
        const char* host;
        bool stays;
    } cases[] = {
        {"C:\\FILE.TXT", 0, "file.txt", false},   {"C:\\FILE.TXT", kFileNotFound, "file.txt", false},
        {"C:\\RO.TXT", kAccessDenied, "ro.txt", true}, {"C:\\DIR", kAccessDenied, "Dir", true},
        {"C:\\LINK", kAccessDenied, "link", true},   {"C:\\NODIR\\X", kPathNotFound, "NODIR", false},
    };
    for (const Case& c : cases) {
        Registers regs = call(kDeleteFile);
        regs.ds_dx = const_cast<char*>(c.name);
        int21(regs);
        EXPECT_EQ(regs.carry ? regs.ax : 0, c.rc) << c.name;
        EXPECT_EQ(tree.exists(c.host), c.stays) << c.name;
    }
}

// First fit from the bottom of the arena, each block behind a paragraph of
// its own; a request that can't be met says how large the largest free
// block is, and that one can be had whole.
TEST_F(DosFiles, MemoryArena) {
    std::uint16_t largest = largest_free();
    ASSERT_GT(largest, 0x1000) << "a 64 KiB block fits in a fresh arena";
    EXPECT_LE(largest, kArenaEnd - kArenaStart - 1);

    std::uint16_t a = 0, b = 0, c = 0, told = 0;
    ASSERT_EQ(allocate(0x1000, a, told), 0);
    ASSERT_EQ(allocate(0x0010, b, told), 0);
    EXPECT_EQ(b, a + 0x1001);
    auto* pa = static_cast<unsigned char*>(segment_address(a));
    auto* pb = static_cast<unsigned char*>(segment_address(b));
    ASSERT_NE(pa, nullptr);
    ASSERT_NE(pb, nullptr);
    EXPECT_EQ(static_cast<unsigned char*>(segment_address(a + 1)), pa + 16);
    std::memset(pa, 1, 0x10000);
    std::memset(pb, 2, 0x100);
    EXPECT_EQ(pa[0xFFFF], 1);
    EXPECT_EQ(segment_address(b + 0x10), nullptr) << "past the block";

    // The hole that a freed block leaves is found first.
    ASSERT_EQ(free(a), 0);
    EXPECT_EQ(segment_address(a), nullptr);
    EXPECT_EQ(free(a), kInvalidBlock);
    ASSERT_EQ(allocate(0x0800, c, told), 0);
    EXPECT_EQ(c, a);

    // All that is left, in the largest block and whatever else is free.
    std::uint16_t rest = largest_free();
    std::uint16_t d = 0;
    ASSERT_EQ(allocate(rest, d, told), 0);
    std::vector<std::uint16_t> crumbs;
    for (std::uint16_t more = largest_free(); more > 0; more = largest_free()) {
        std::uint16_t e = 0;
        ASSERT_EQ(allocate(more, e, told), 0);
        crumbs.push_back(e);
    }
    std::uint16_t none = 0;
    EXPECT_EQ(allocate(1, none, told), kNotEnoughMemory);
    EXPECT_EQ(told, 0);
    EXPECT_EQ(free(0x0001), kInvalidBlock);
}

}  // namespace
