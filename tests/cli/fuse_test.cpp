// The FUSE volume the tests of other volumes use, and the program on it:
// what the volume offers (no unnamed files, inode numbers of its own, calls
// failed or held by its rules), and that a listing, a total and a copy on
// it come out as on the folder it serves.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cli/fusevolume.h"
#include "cli/harness.h"
#include "unit/support/test_data.h"

namespace cli {
namespace {

namespace fs = std::filesystem;
using testsupport::pattern;
using testsupport::utc;

// Writes data to file, making its parent folders and replacing what was there. An mtime of 0
// leaves the stamp the write gave; a positive one sets both the access and the modification time.
void put(const std::string& file, const std::string& data, std::time_t mtime = 0) {
    fs::create_directories(fs::path(file).parent_path());
    // The temporary stream is closed at the end of this statement, so the data is out before the
    // stamp below is set; a later flush would move the time again.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << data;
    if (mtime > 0) {
        timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
}

// Uses lstat, so a symbolic link gives its own number and not its target's; 0 stands for a failed
// call.
ino_t inode(const std::string& file) {
    struct stat st {};
    return ::lstat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The errno of a call that failed, 0 for one that didn't.
int err(bool ok) { return ok ? 0 : errno; }

// --- The volume itself.

class FaultFs : public ::testing::Test {};

TEST_F(FaultFs, MakesNoUnnamedFilesAndShowsItsOwnInodeNumbersUnlessAsked) {
    for (bool useino : {false, true}) {
        SCOPED_TRACE(useino ? "use_ino" : "its own numbers");
        FuseVolume vol({.useino = useino, .rules = ""});
        if (!vol.ready()) GTEST_SKIP() << vol.why();
        // Made in the backing folder, where the hard link below gives both names one inode; what
        // the volume then shows for them depends on use_ino alone.
        put(vol.backing("A"), "one file, two names");
        ASSERT_EQ(::link(vol.backing("A").c_str(), vol.backing("B").c_str()), 0);

        int dir = ::open(vol.path().c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
        ASSERT_GE(dir, 0);
        int fd = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        // errno is read only when the call failed, and before the closes below could change it.
        EXPECT_EQ(fd < 0 ? errno : 0, EOPNOTSUPP);
        if (fd >= 0) ::close(fd);
        ::close(dir);

        // Without use_ino even two names of one file show different numbers; with it they agree
        // with each other and, as the next line checks, with the folder underneath.
        EXPECT_EQ(inode(vol.path("A")) == inode(vol.path("B")), useino);
        EXPECT_EQ(inode(vol.path("A")) == inode(vol.backing("A")), useino);
    }
}

// Each rule against the call it names, tried three times on a fresh
// name: what each try gives. One volume takes every rule in turn, as a
// test changes them while it is mounted.
TEST_F(FaultFs, FailsTheCallsItsRulesName) {
    FuseVolume vol;
    if (!vol.ready()) GTEST_SKIP() << vol.why();
    using Call = std::function<int(const FuseVolume&)>;
    // Writes 4 bytes to F (made anew), through one descriptor per try.
    const Call write = [](const FuseVolume& v) {
        int fd = ::open(v.path("F").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return errno;
        // The result is kept before the descriptor is closed, since close may overwrite errno.
        int e = err(::write(fd, "data", 4) == 4);
        ::close(fd);
        return e;
    };
    // Opened without O_TRUNC and given no data, so the only call under test besides the open is
    // the fsync.
    const Call fsync = [](const FuseVolume& v) {
        int fd = ::open(v.path("F").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return errno;
        int e = err(::fsync(fd) == 0);
        ::close(fd);
        return e;
    };
    // The write goes through; its close reports the error, as a volume
    // that writes back at close does.
    const Call close = [](const FuseVolume& v) {
        int fd = ::open(v.path("F").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return errno;
        // -1 is no errno, so a write that failed can't be mistaken for the close error a case
        // expects.
        if (::write(fd, "late", 4) != 4) return -1;
        return err(::close(fd) == 0);
    };
    // N is removed through the backing folder, out of sight of the rules, and O_EXCL then makes
    // each try a real creation. The descriptor is closed only on success, when err doesn't look at
    // errno.
    const Call create = [](const FuseVolume& v) {
        ::unlink(v.backing("N").c_str());
        int fd = ::open(v.path("N").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
        return err(fd >= 0);
    };
    // F is made anew for each try because a rename that succeeds takes it away; a G left from an
    // earlier try is simply replaced.
    const Call rename = [](const FuseVolume& v) {
        put(v.backing("F"), "x");
        return err(::rename(v.path("F").c_str(), v.path("G").c_str()) == 0);
    };
    // Unlike rename, link refuses an existing target with EEXIST, so G is removed first.
    const Call link = [](const FuseVolume& v) {
        put(v.backing("F"), "x");
        ::unlink(v.backing("G").c_str());
        return err(::link(v.path("F").c_str(), v.path("G").c_str()) == 0);
    };
    const Call mkdir = [](const FuseVolume& v) {
        ::rmdir(v.backing("D").c_str());
        return err(::mkdir(v.path("D").c_str(), 0755) == 0);
    };
    const Call unlink = [](const FuseVolume& v) {
        put(v.backing("F"), "x");
        return err(::unlink(v.path("F").c_str()) == 0);
    };
    const Call truncate = [](const FuseVolume& v) {
        put(v.backing("F"), "data");
        return err(::truncate(v.path("F").c_str(), 1) == 0);
    };
    const Call utimens = [](const FuseVolume& v) {
        put(v.backing("F"), "x");
        timespec times[2] = {{1, 0}, {2, 0}};
        return err(::utimensat(AT_FDCWD, v.path("F").c_str(), times, 0) == 0);
    };
    // Both chmod cases expect each try to fail, so F keeps its write permission and put can fill
    // it again for the next try.
    const Call chmod = [](const FuseVolume& v) {
        put(v.backing("F"), "x");
        return err(::chmod(v.path("F").c_str(), 0444) == 0);
    };
    const Call setxattr = [](const FuseVolume& v) {
        put(v.backing("F"), "x");
        return err(::setxattr(v.path("F").c_str(), "user.DOSATTRIB", "0x20", 4, 0) == 0);
    };

    struct Case {
        const char* rules;
        const Call* call;
        // The expected errno of each try, 0 for success; its length also sets how often the call
        // is made.
        std::vector<int> tries;
    };
    // With after=1 times=1 the first try passes, the second fails and the third passes again: 0,
    // EIO, 0. A rule for rename or link is matched here by the new name, G, and an error may be
    // given by number, as 5 for EIO.
    const Case cases[] = {
        {"", &write, {0, 0, 0}},
        {"fail write /F ENOSPC", &write, {ENOSPC, ENOSPC, ENOSPC}},
        {"fail write /F EIO after=1 times=1", &write, {0, EIO, 0}},
        {"fail write /G EIO", &write, {0, 0, 0}},
        {"fail write /* EDQUOT times=2", &write, {EDQUOT, EDQUOT, 0}},
        {"fail fsync /F EIO after=2", &fsync, {0, 0, EIO}},
        {"fail close /F EIO", &close, {EIO, EIO, EIO}},
        {"fail flush /F ENOSPC times=1", &close, {ENOSPC, 0, 0}},
        {"fail create /N EDQUOT", &create, {EDQUOT, EDQUOT, EDQUOT}},
        {"fail rename /G EIO times=1", &rename, {EIO, 0, 0}},
        {"fail link /G ENOSPC", &link, {ENOSPC, ENOSPC, ENOSPC}},
        {"fail mkdir /D EDQUOT after=1", &mkdir, {0, EDQUOT, EDQUOT}},
        {"fail unlink /F EIO", &unlink, {EIO, EIO, EIO}},
        {"fail truncate /F EIO", &truncate, {EIO, EIO, EIO}},
        {"fail utimens /F EIO", &utimens, {EIO, EIO, EIO}},
        {"fail chmod /F EIO", &chmod, {EIO, EIO, EIO}},
        {"fail setxattr /F ENOSPC", &setxattr, {ENOSPC, ENOSPC, ENOSPC}},
        {"fail write,chmod /F 5", &chmod, {EIO, EIO, EIO}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules);
        // Setting the rules starts their counts afresh: writes to F made in earlier cases don't
        // use up the after= or times= of this one.
        vol.rules(c.rules);
        std::vector<int> tries;
        for (std::size_t i = 0; i < c.tries.size(); ++i) tries.push_back((*c.call)(vol));
        EXPECT_EQ(tries, c.tries);
    }

    // A close that failed late has still written what it was given.
    vol.rules("fail close /F EIO");
    // This is the lambda above, not the system call, which is written ::close throughout.
    ASSERT_EQ(close(vol), EIO);
    EXPECT_EQ(readfile(vol.backing("F")), "late");
}

TEST_F(FaultFs, HoldsACallUntilReleasedAndServesTheOthers) {
    FuseVolume vol({.useino = false, .rules = "hold write /SLOW w"});
    if (!vol.ready()) GTEST_SKIP() << vol.why();
    put(vol.backing("OTHER"), "served meanwhile");
    // Set by the writer thread and read only after join, so it needs no lock.
    int written = -1;
    std::thread writer([&] {
        int fd = ::open(vol.path("SLOW").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        written = fd < 0 ? -1 : static_cast<int>(::write(fd, "late", 4));
        if (fd >= 0) ::close(fd);
    });
    // Waits until the write has reached the volume; without this the checks below could run before
    // it was even issued. They are EXPECTs because an ASSERT would return with the thread
    // unjoined, which ends the process.
    EXPECT_EQ(vol.waitheld("w"), "write /SLOW");
    EXPECT_EQ(readfile(vol.path("OTHER")), "served meanwhile");
    // The open has already created the file, so it is there but empty while the write is held.
    EXPECT_EQ(readfile(vol.backing("SLOW")), "") << "the held write was done";
    // Must come before the join, which would otherwise wait for a write that can't finish.
    vol.release("w");
    writer.join();
    EXPECT_EQ(written, 4);
    EXPECT_EQ(readfile(vol.backing("SLOW")), "late");
}

// --- The program on it.

class OnFuse : public OnFuseVolume {};

// A small tree with what a listing shows: sizes around a cluster, old and
// new stamps, an empty directory, a hidden file and a read-only one.
void maketree(const std::string& root) {
    const std::time_t old = utc(1991, 3, 14, 10, 22), late = utc(2024, 12, 31, 23, 59, 30);
    put(root + "/SRC/A.C", "", old);
    put(root + "/SRC/B.TXT", pattern(513), late);
    put(root + "/SRC/ALPHA/X.C", pattern(4096), old);
    put(root + "/SRC/ALPHA/DEEP/Y.TXT", pattern(70000), late);
    // The other folders arise from the files put in them; this one holds none and has to be made
    // by itself.
    fs::create_directories(root + "/SRC/BETA");
    put(root + "/SRC/HIDDEN.SYS", "hidden", old);
    ::setxattr((root + "/SRC/HIDDEN.SYS").c_str(), "user.DOSATTRIB", "0x22", 4, 0);
    // The mode is changed only after the content is written, since put needs to open the file for
    // writing.
    put(root + "/SRC/RO.DAT", "read-only", old);
    ::chmod((root + "/SRC/RO.DAT").c_str(), 0444);
}

TEST_P(OnFuse, ListingsAndTotalsAreThoseOfTheFolderItServes) {
    maketree(vol_->backing());
    const Args commands[] = {{"F:\\SRC"}, {"F:\\SRC", "/A", "/H"}, {"F:\\SRC\\*.C", "/A", "/DIR"},
                             {"/T", "F:\\SRC"}, {"/T", "F:\\SRC", "/H"}};
    for (const Args& args : commands) {
        SCOPED_TRACE(::testing::PrintToString(args));
        Options onfuse, onfolder;
        vol_->map(onfuse, 'F');
        // The same letter F: as on the volume, so the paths in both outputs can be compared as
        // they are.
        onfolder.env = {{"RAMIX_DRIVES", "F=" + vol_->backing()}};
        Result a = ramix(args, onfuse), b = ramix(args, onfolder);
        EXPECT_EQ(a.out, b.out);
        EXPECT_EQ(a.err, b.err);
        EXPECT_EQ(a.status, b.status);
        // Equal results alone would also be met by two runs that fail alike.
        EXPECT_EQ(a.status, 0) << a.err;
    }
}

TEST_P(OnFuse, ACopyOntoItIsTheSourceByteForByte) {
    maketree(path("c"));
    Options o = drives("C");
    vol_->map(o, 'F');
    // /H takes HIDDEN.SYS along, which the comparison of names and the check of its attribute
    // below both need.
    Result r = ramix({"/C", "C:\\SRC", "F:\\DST", "/H", "/QUIET"}, o);
    EXPECT_EQ(r.err, banner(build()));
    EXPECT_EQ(r.status, 0);

    std::vector<std::string> names = below("c/SRC");
    std::vector<std::string> copied;
    // Read from the backing folder, so the check sees what really arrived and not the volume's
    // view of it. Directories get a trailing slash to match the names that below gives.
    for (const auto& e : fs::recursive_directory_iterator(vol_->backing("DST")))
        copied.push_back(e.path().lexically_relative(vol_->backing("DST")).string() + (e.is_directory() ? "/" : ""));
    std::sort(copied.begin(), copied.end());
    EXPECT_EQ(copied, names);
    for (const std::string& name : names) {
        if (name.back() == '/') continue;
        SCOPED_TRACE(name);
        struct stat src {}, dst {};
        ::lstat(path("c/SRC/" + name).c_str(), &src);
        ::lstat(vol_->backing("DST/" + name).c_str(), &dst);
        // EXPECT_TRUE on the comparison keeps a failure from printing the whole content, up to
        // 70000 bytes.
        EXPECT_TRUE(readfile(path("c/SRC/" + name)) == readfile(vol_->backing("DST/" + name))) << "the copy differs";
        EXPECT_EQ(dst.st_size, src.st_size);
        // A stamp with an odd second, rounded down to an even one, loses one second, so the source
        // may be later than its copy by at most that.
        EXPECT_LE(src.st_mtime - dst.st_mtime, 1);  // stamps keep two-second steps
        // Only the write bits are compared: none for RO.DAT, whose mode is 0444.
        EXPECT_EQ(dst.st_mode & 0222, src.st_mode & 0222);
    }
    // The attribute is stored without a terminator; the zeroed buffer, filled to at most 15 bytes,
    // supplies one for strtoul.
    char value[16] = {};
    ssize_t n = ::getxattr(vol_->backing("DST/HIDDEN.SYS").c_str(), "user.DOSATTRIB", value, sizeof value - 1);
    EXPECT_GT(n, 0);
    // Only the hidden bit is tested, so the copy may differ in others: 0x22 & 0x02 gives 0x02.
    EXPECT_EQ(std::strtoul(value, nullptr, 16) & 0x02, 0x02u) << "the hidden bit was lost";
}

// Only the tests that run the program repeat for each build; the FaultFs ones exercise the volume
// alone and run once.
INSTANTIATE_TEST_SUITE_P(Builds, OnFuse, ::testing::ValuesIn(kBuilds), buildname);

}  // namespace
}  // namespace cli
