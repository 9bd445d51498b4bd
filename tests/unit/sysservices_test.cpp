// The program's own system routines and its view of the searches, the same
// test for each build over that build's services.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/host_tree.h"
#include "sys/sys.h"

namespace {

using testsupport::DriveTest;
namespace sys = ramix::sys;

class SysServices : public DriveTest {
protected:
    void SetUp() override {
        DriveTest::SetUp();
        tree.mkdir("c/WORK/SUB");
        tree.mkdir("d/DATA");
        tree.mkdir("a");
        map("C=" + tree.path("c") + ":\\WORK;D=" + tree.path("d") + ":\\DATA;A=" + tree.path("a"));
    }
    static std::string dir(int drive) {
        char buffer[sys::kDirBufferSize];
        int rc = sys::getdir(drive, buffer);
        return rc == 0 ? buffer : "error " + std::to_string(rc);
    }
    static std::string cwd() {
        char buffer[64];
        return sys::getcwd(buffer, sizeof buffer) ? buffer : "failed";
    }
};

TEST_F(SysServices, CurrentDriveAndDirectories) {
    EXPECT_EQ(sys::curdrive(), 3);
    EXPECT_EQ(dir(3), "C:\\WORK");
    EXPECT_EQ(dir(4), "D:\\DATA");
    EXPECT_EQ(dir(1), "A:\\");  // a root is the letter, ':' and '\' alone
    EXPECT_EQ(cwd(), "C:\\WORK");
    EXPECT_NE(dir(5), "E:\\");  // a drive the map doesn't name has none
}

TEST_F(SysServices, ChangedirSelectsTheDriveItNames) {
    EXPECT_EQ(sys::changedir("SUB"), 0);  // no drive: the current one stays
    EXPECT_EQ(sys::curdrive(), 3);
    EXPECT_EQ(cwd(), "C:\\WORK\\SUB");

    EXPECT_EQ(sys::changedir("D:\\"), 0);
    EXPECT_EQ(sys::curdrive(), 4);
    EXPECT_EQ(cwd(), "D:\\");
    EXPECT_EQ(dir(3), "C:\\WORK\\SUB");  // each drive keeps its own

    EXPECT_NE(sys::changedir("C:\\NOWHERE"), 0);  // fails: nothing changes
    EXPECT_EQ(sys::curdrive(), 4);
    EXPECT_EQ(dir(3), "C:\\WORK\\SUB");
    EXPECT_EQ(host_cwd(), tree.path("d"));
}

TEST_F(SysServices, GetcwdRefusesASmallBuffer) {
    char buffer[8];
    EXPECT_EQ(sys::getcwd(buffer, 7), nullptr);  // "C:\WORK" and its terminator need 8
    EXPECT_NE(sys::getcwd(buffer, 8), nullptr);
}

TEST_F(SysServices, ClussizeIsTheFileSystemsFragment) {
    struct statvfs fs {};
    ASSERT_EQ(::statvfs(tree.path("c").c_str(), &fs), 0);
    long expected = fs.f_frsize <= 0xFFFF ? static_cast<long>(fs.f_frsize) : 0;
    EXPECT_EQ(sys::clussize(0), expected);
    EXPECT_EQ(sys::clussize(3), expected);
    // No such drive, or one whose folder went away since the start: the
    // drive isn't ready, which is no unit at all rather than an unknown one.
    EXPECT_EQ(sys::clussize(5), -1);
    ASSERT_EQ(::rmdir(tree.path("a").c_str()), 0);
    EXPECT_EQ(sys::clussize(1), -1);
}

TEST_F(SysServices, VerifyFlag) {
    sys::setverify(1);
    EXPECT_EQ(sys::getverify(), 1u);
    sys::setverify(0);
    EXPECT_EQ(sys::getverify(), 0u);
}

// Two searches read alternately, as the tree build does while it recurses,
// and an existence test in between: each goes on where it was.
TEST_F(SysServices, InterleavedSearchesKeepTheirPlaces) {
    for (const char* name : {"c/ONE/A1", "c/ONE/A2", "c/ONE/A3", "c/TWO/B1", "c/TWO/B2", "c/TWO/B3"})
        tree.write(name);
    sys::findrec one{}, two{}, probe{};
    sys::search s1, s2;
    std::vector<std::string> got1, got2;
    ASSERT_EQ(sys::findfirst("C:\\ONE\\*.*", 0, &one, &s1), 0);
    got1.push_back(sys::recname(one));
    ASSERT_EQ(sys::findfirst("C:\\TWO\\*.*", 0, &two, &s2), 0);
    got2.push_back(sys::recname(two));
    for (;;) {
        EXPECT_EQ(sys::findonce("C:\\TWO\\B3", 0, &probe), 0);
        bool more1 = sys::findnext(&one, &s1) == 0;
        if (more1) got1.push_back(sys::recname(one));
        bool more2 = sys::findnext(&two, &s2) == 0;
        if (more2) got2.push_back(sys::recname(two));
        if (!more1 && !more2) break;
    }
    sys::findclose(&s1);
    sys::findclose(&s2);
    EXPECT_EQ(got1, (std::vector<std::string>{"A1", "A2", "A3"}));
    EXPECT_EQ(got2, (std::vector<std::string>{"B1", "B2", "B3"}));
    EXPECT_FALSE(sys::badhandle(18));
}

TEST_F(SysServices, RecordFields) {
    tree.write("c/WORK/F.TXT", std::string(1234, 'x'), 0444);
    tree.set_mtime("c/WORK/F.TXT", testsupport::utc(2001, 9, 8, 7, 6, 4));
    sys::findrec rec{};
    ASSERT_EQ(sys::findonce("C:\\WORK\\f.txt", 0, &rec), 0);
    EXPECT_STREQ(sys::recname(rec), "F.TXT");
    EXPECT_EQ(sys::recattr(rec), 0x21u);  // read-only, archive
    EXPECT_EQ(sys::recsize(rec), 1234u);
    EXPECT_EQ(sys::recdate(rec), ((2001 - 1980) << 9) | (9 << 5) | 8);
    EXPECT_EQ(sys::rectime(rec), (7 << 11) | (6 << 5) | 2);
}

// The standard library's remove and rmdir of the build: 0, or -1 with
// EACCES where the system refuses and ENOENT where nothing of the kind is
// there; a link is refused and its target left alone.
TEST_F(SysServices, RemoveAndRmdir) {
    tree.write("c/WORK/F.TXT");
    tree.write("c/WORK/RO.TXT", "", 0444);
    tree.write("c/WORK/FULL/X");
    tree.mkdir("c/WORK/EMPTY");
    tree.write("c/TARGET/T.TXT");
    tree.symlink(tree.path("c/TARGET"), "c/WORK/DIRLINK");
    tree.symlink(tree.path("c/TARGET/T.TXT"), "c/WORK/FILELINK");
    struct Case {
        int (*call)(const char*);
        const char* name;
        const char* path;
        int err;  // 0: removed
    } cases[] = {
        {sys::remove, "remove", "F.TXT", 0},
        {sys::remove, "remove", "C:\\WORK\\F.TXT", ENOENT},
        {sys::remove, "remove", "RO.TXT", EACCES},
        {sys::remove, "remove", "EMPTY", EACCES},
        {sys::remove, "remove", "FILELINK", EACCES},
        {sys::remove, "remove", "NODIR\\X", ENOENT},
        {sys::remove, "remove", "Q:\\X", ENOENT},
        {sys::rmdir, "rmdir", "EMPTY", 0},
        {sys::rmdir, "rmdir", "EMPTY", ENOENT},
        {sys::rmdir, "rmdir", "FULL", EACCES},
        {sys::rmdir, "rmdir", "DIRLINK", EACCES},
        {sys::rmdir, "rmdir", "C:\\WORK", EACCES},  // the drive's current directory
        {sys::rmdir, "rmdir", "C:\\", EACCES},
        {sys::rmdir, "rmdir", "RO.TXT", ENOENT},
        {sys::rmdir, "rmdir", "NODIR\\X", ENOENT},
    };
    for (const Case& c : cases) {
        errno = 0;
        int rc = c.call(c.path);
        EXPECT_EQ(rc, c.err == 0 ? 0 : -1) << c.name << " " << c.path;
        if (c.err != 0) {
            EXPECT_EQ(errno, c.err) << c.name << " " << c.path;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(tree.path("c/WORK/F.TXT")));
    EXPECT_FALSE(std::filesystem::exists(tree.path("c/WORK/EMPTY")));
    for (const char* kept : {"c/WORK/RO.TXT", "c/WORK/FULL/X", "c/WORK/DIRLINK", "c/WORK/FILELINK", "c/TARGET/T.TXT"})
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(tree.path(kept)))) << kept;
}

// A rename keeps to its drive and never takes a name that is there, in
// any spelling; read-only and hidden files may be moved, as the archive
// command moves an old archive aside and back.
TEST_F(SysServices, RenameWithinADrive) {
    tree.write("c/WORK/F.TXT", "f");
    tree.write("c/WORK/RO.TXT", "ro", 0444);
    tree.write("c/WORK/SUB/S.TXT", "s");
    struct Case {
        const char* from;
        const char* to;
        int err;  // 0: renamed
    } cases[] = {
        {"F.TXT", "SUB\\~F.OLD", 0},
        {"SUB\\~F.OLD", "ro.txt", EACCES},
        {"SUB\\S.TXT", "SUB\\~F.OLD", EACCES},
        {"RO.TXT", "..\\RO.OLD", 0},
        {"NONE.TXT", "N.TXT", ENOENT},
        {"SUB\\S.TXT", "D:\\DATA\\S.TXT", EXDEV},
        {"C:\\RO.OLD", "C:\\WORK\\RO.TXT", 0},
    };
    for (const Case& c : cases) {
        errno = 0;
        int rc = sys::rename(c.from, c.to);
        EXPECT_EQ(rc, c.err == 0 ? 0 : -1) << c.from << " " << c.to;
        if (c.err != 0) {
            EXPECT_EQ(errno, c.err) << c.from << " " << c.to;
        }
    }
    auto content = [&](const char* rel) {
        std::ifstream in(tree.path(rel));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    EXPECT_EQ(content("c/WORK/SUB/~F.OLD"), "f");
    EXPECT_EQ(content("c/WORK/RO.TXT"), "ro");
    EXPECT_EQ(content("c/WORK/SUB/S.TXT"), "s");
    EXPECT_FALSE(std::filesystem::exists(tree.path("c/WORK/F.TXT")));
}

// Standard input is the console only when it is a terminal: not a file,
// a pipe or a device such as /dev/null.
TEST_F(SysServices, InteractiveOnlyAtATerminal) {
    int saved = ::dup(0);
    ASSERT_GE(saved, 0);
    auto as_stdin = [&](int fd) {
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::dup2(fd, 0), 0);
        ::close(fd);
    };
    as_stdin(::open("/dev/null", O_RDONLY));
    EXPECT_FALSE(sys::interactive());
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[1]);
    as_stdin(ends[0]);
    EXPECT_FALSE(sys::interactive());
    int pty = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (pty >= 0 && ::grantpt(pty) == 0 && ::unlockpt(pty) == 0) {
        as_stdin(::open(::ptsname(pty), O_RDWR | O_NOCTTY));
        EXPECT_TRUE(sys::interactive());
    }
    if (pty >= 0) ::close(pty);
    ::dup2(saved, 0);
    ::close(saved);
}

}  // namespace
