// A destination disk with hardly an inode left, where the copy needs the
// inodes of the files it replaces or of those a delete removed: every
// call that makes an entry (a new file, its link, a directory) finds the
// room a removed file held, as when each file was freed at its removal.
// The disk is a small ext4, which frees removed files off the program's
// thread; tmpfs frees them at their removal and would show nothing.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/harness.h"

namespace cli {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Makes an ext4 of 8 MiB with room for that many inodes in the file image
// and mounts it on dir, in a mount namespace of the test process's own:
// nothing outside the test sees it, the runs it starts do, and it goes,
// with its loop device, when the process ends. False, with the reason in
// why, where the host can't (not root, no loop devices, no mkfs.ext4).
bool mount_ext4(const std::string& image, const std::string& dir, unsigned inodes, std::string& why) {
    std::string mkfs = hostprogram("mkfs.ext4", "/sbin:/usr/sbin");
    std::string mount = hostprogram("mount", "/sbin:/usr/sbin:/bin");
    if (mkfs.empty() || mount.empty()) {
        why = "no mkfs.ext4 or mount";
        return false;
    }
    int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool sized = fd >= 0 && ::ftruncate(fd, 8 << 20) == 0;
    if (fd >= 0) ::close(fd);
    if (!sized) {
        why = "making the image: " + std::string(std::strerror(errno));
        return false;
    }
    // With a journal: without one, ext4 gives no inode removed within the
    // last few seconds to a new file, and a test whose removal and creation
    // fall on two sides of a second would find the disk full.
    Result made = runexe(mkfs, {"-q", "-F", "-b", "1024", "-N", std::to_string(inodes), image});
    if (made.status != 0) {
        why = "mkfs.ext4: " + made.err;
        return false;
    }
    if (!privatemounts()) {
        why = "a mount namespace of its own: " + std::string(std::strerror(errno));
        return false;
    }
    Result mounted = runexe(mount, {"-t", "ext4", "-o", "loop", image, dir});
    if (mounted.status != 0) {
        why = "mount -o loop: " + mounted.err;
        return false;
    }
    return true;
}

// Drive C: holds the source, drive D: is the small disk.
class SmallDisk : public BuildTree {
protected:
    void SetUp() override {
        BuildTree::SetUp();
        mkdir("c/SRC");
        mkdir("d");
        std::string why;
        if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount a small disk";
        if (!mount_ext4(path("disk.img"), path("d"), 64, why)) GTEST_SKIP() << "can't mount a small ext4: " << why;
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) ::umount2(path("d").c_str(), MNT_DETACH);
        BuildTree::TearDown();
    }

    // Takes every inode the disk has left but free, with empty files in its
    // root, which no run below touches.
    void fill(unsigned free) {
        std::vector<std::string> made;
        for (;;) {
            std::string name = path("d/FILL" + std::to_string(made.size()));
            int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) {
                ASSERT_EQ(errno, ENOSPC);
                break;
            }
            ::close(fd);
            made.push_back(name);
        }
        ASSERT_GE(made.size(), free);
        for (unsigned i = 0; i < free; ++i) ::unlink(made[made.size() - 1 - i].c_str());
        struct statvfs vfs {};
        ASSERT_EQ(::statvfs(path("d").c_str(), &vfs), 0);
        ASSERT_EQ(vfs.f_ffree, free);
    }

    bool mounted_ = false;
};

// The names given, each below the folder prefix.
Lines below_folder(const std::string& prefix, const Lines& names) {
    Lines all;
    for (const std::string& n : names) all.push_back(prefix + n);
    return all;
}

// Each case's source below C:\SRC and what D: holds before ("SUB/" is a
// directory; every file holds its name and who made it), the inodes left
// free then, and the runs, one after another, each answered YES where it
// asks. Every run ends well, with no message but the delete's question,
// and D:\DST is then a copy of the source.
TEST_P(SmallDisk, EntriesAreMadeInTheRoomOfRemovedFiles) {
    Lines twelve;
    for (int i = 10; i < 22; ++i) twelve.push_back("F" + std::to_string(i));
    Lines with_sub = twelve;
    with_sub.push_back("SUB/");
    const Args replace{"/C", "C:\\SRC", "D:\\DST", "/O", "/QUIET"};
    struct Case {
        const char* what;
        Lines source;
        Lines before;
        unsigned free;
        std::vector<Args> runs;
    } cases[] = {
        // Each new content takes an inode before the file it replaces lets
        // its own go.
        {"every file replaced, one inode free", twelve, below_folder("DST/", twelve), 1, {replace}},
        // The directory takes the inode of the file replaced just before.
        {"a directory made after a file replaced", {"F10", "SUB/"}, {"DST/F10"}, 1, {replace}},
        // The copy needs as many inodes as the tree the delete removed.
        {"a tree deleted, then one as large copied", with_sub, below_folder("OLD/", with_sub), 0,
         {{"/D", "D:\\OLD", "/QUIET"}, {"/C", "C:\\SRC", "D:\\DST", "/QUIET"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& e : c.source) {
            if (e.back() == '/')
                mkdir("c/SRC/" + e);
            else
                write("c/SRC/" + e, "new " + e);
        }
        for (const std::string& e : c.before) {
            if (e.back() == '/')
                mkdir("d/" + e);
            else
                write("d/" + e, "old " + e);
        }
        ASSERT_NO_FATAL_FAILURE(fill(c.free));
        for (const Args& args : c.runs) {
            Options o = drives("CD");
            o.input = "YES\n";
            Result r = ramix(args, o);
            std::string asked = args[0] == "/D" ? "Are you sure you want to delete " + args[1] + "\\*.*? [NO]: " : "";
            EXPECT_EQ(r.err, banner(build()) + asked) << args[0];
            EXPECT_EQ(r.status, 0) << args[0];
        }
        Lines expected = c.source;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(below("d/DST"), expected);
        for (const std::string& e : c.source) {
            if (e.back() == '/') continue;
            EXPECT_EQ(content("d/DST/" + e), "new " + e) << e;
        }
        EXPECT_FALSE(exists("d/OLD"));
        for (const char* folder : {"c/SRC", "d"})
            for (const fs::directory_entry& e : fs::directory_iterator(path(folder))) fs::remove_all(e.path());
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, SmallDisk, ::testing::ValuesIn(kBuilds), buildname);

}  // namespace
}  // namespace cli
