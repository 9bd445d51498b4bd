// The file operations both systems allow: opening, creating, removing,
// renaming, making and removing directories, with the systems' refusals
// enforced whoever runs them, and no symbolic link ever followed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/host/entries/attributes.h"
#include "platform/host/core/errors.h"
#include "platform/host/entries/fileops.h"
#include "platform/host/entries/freeing.h"
#include "platform/host/entries/handles.h"
#include "platform/host/lookup/paths.h"
#include "platform/host/process/threads.h"
#include "platform/host/searches/readahead.h"
#include "platform/host/searches/search.h"
#include "platform/host/volume/volume.h"
#include "unit/support/fileops_results.h"
#include "unit/support/host_tree.h"
#include "unit/support/proc_watch.h"
#include "unit/support/tmpfs.h"

namespace {

using testsupport::content_of;

using host::Access;

class HostFileOps : public testsupport::DriveTest {
protected:
    // The tree every table works on. Entries that need extended
    // attributes are made only where the file system keeps them.
    void SetUp() override {
        DriveTest::SetUp();
        xattrs_ = tree.xattrs_supported();
        tree.write("file.txt", "old");
        tree.write("ro.txt", "keep", 0444);
        tree.write("hidden.txt", "keep");
        tree.write("system.txt", "keep");
        tree.mkdir("Dir");
        tree.write("Dir/inner.txt", "inner");
        tree.mkdir("empty");
        tree.mkdir("rodir", 0555);
        tree.mkdir("sysdir");
        tree.mkdir("full");
        tree.write("full/.hidden", "");
        tree.mkdir("holdslink");
        tree.symlink("/", "holdslink/up");
        tree.symlink(tree.path("file.txt"), "link");
        tree.symlink(tree.path("Dir"), "dirlink");
        tree.symlink(tree.path("nowhere"), "dangling");
        tree.fifo("fifo");
        tree.write("abc", "one");
        tree.write("ABC", "two");
        if (xattrs_) {
            ASSERT_TRUE(tree.set_dosattrib("hidden.txt", "0x22"));
            ASSERT_TRUE(tree.set_dosattrib("system.txt", "0x24"));
            ASSERT_TRUE(tree.set_dosattrib("sysdir", "0x14"));
        }
        map_c();
    }

    // Cases that rely on user.DOSATTRIB are passed over without it.
    bool skip(const char* path) const {
        std::string p = path;
        return !xattrs_ && (p.find("HIDDEN.TXT") != std::string::npos || p.find("SYSTEM.TXT") != std::string::npos ||
                            p.find("SYSDIR") != std::string::npos);
    }

    // A fresh src.txt holding "source data", opened denying writers.
    host::OpenResult open_source_denying_writers() {
        tree.write("src.txt", "source data");
        host::OpenRequest request;
        request.share = host::Share::kDenyWriters;
        host::OpenResult opened;
        EXPECT_EQ(testsupport::into(host::open_entry("C:\\SRC.TXT", request), opened), 0);
        return opened;
    }

    // Reads the source open as fd up to its end, as a copy does, and closes it.
    static void read_to_end_and_close(int fd) {
        char buffer[64];
        std::size_t got = 0;
        do ASSERT_EQ(testsupport::into(host::read_file(fd, buffer, sizeof buffer), got), 0);
        while (got != 0);
        EXPECT_EQ(host::code_of(host::close_file(fd, false)), 0);
    }

    static std::string read_fd(int fd) {
        std::string out;
        char buffer[256];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }

    bool xattrs_ = false;
};

TEST_F(HostFileOps, OpenFile) {
    struct Case {
        const char* path;
        Access access;
        int code;
        const char* reads;  // what a read gets, for a read that succeeds
    } cases[] = {
        {"C:\\FILE.TXT", Access::kRead, 0, "old"},
        {"c:\\dir\\INNER.txt", Access::kRead, 0, "inner"},
        {"C:\\RO.TXT", Access::kRead, 0, "keep"},
        {"C:\\HIDDEN.TXT", Access::kRead, 0, "keep"},
        {"C:\\FILE.TXT", Access::kWrite, 0, nullptr},
        {"C:\\FILE.TXT", Access::kReadWrite, 0, "old"},
        {"C:\\HIDDEN.TXT", Access::kWrite, 0, nullptr},
        {"C:\\RO.TXT", Access::kWrite, 5, nullptr},
        {"C:\\RO.TXT", Access::kReadWrite, 5, nullptr},
        {"C:\\SYSTEM.TXT", Access::kRead, 5, nullptr},
        {"C:\\NONE.TXT", Access::kRead, 2, nullptr},
        {"C:\\NODIR\\FILE.TXT", Access::kRead, 3, nullptr},
        {"C:\\FILE.TXT\\X", Access::kRead, 3, nullptr},
        {"Q:\\FILE.TXT", Access::kRead, 3, nullptr},
        {"C:\\DIR", Access::kRead, 5, nullptr},
        {"C:\\", Access::kRead, 5, nullptr},
        {"C:\\LINK", Access::kRead, 5, nullptr},
        {"C:\\DANGLING", Access::kWrite, 5, nullptr},
        {"C:\\DIRLINK\\INNER.TXT", Access::kRead, 3, nullptr},
        {"C:\\FIFO", Access::kRead, 5, nullptr},
        {"C:\\ABC", Access::kRead, 5, nullptr},
        {"C:\\abc", Access::kRead, 5, nullptr},
    };
    for (const Case& c : cases) {
        if (skip(c.path)) continue;
        int fd = 12345;
        EXPECT_EQ(testsupport::into(host::open_file(c.path, c.access), fd), c.code) << c.path;
        if (c.code != 0) {
            EXPECT_EQ(fd, -1) << c.path;
            continue;
        }
        ASSERT_GE(fd, 0) << c.path;
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << c.path;
        // Only a plain file is handed on, on which O_NONBLOCK changes no
        // read or write.
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0) << c.path;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.path;
        if (c.reads != nullptr) {
            EXPECT_EQ(read_fd(fd), c.reads) << c.path;
        }
        EXPECT_EQ(host::code_of(host::close_file(fd, false)), 0) << c.path;
    }
    // Opening for writing truncates nothing.
    EXPECT_EQ(tree.content("file.txt"), "old");
    EXPECT_EQ(tree.content("file.txt"), tree.content("link"));
}

TEST_F(HostFileOps, CreateFile) {
    struct Case {
        const char* path;
        int code;
        bool created;
        const char* host;  // the host entry that holds "new" afterwards, or that must be unchanged
        const char* before;  // its content before, for a refusal
    } cases[] = {
        // The link is refused before its target is truncated below.
        {"C:\\LINK", 5, false, "file.txt", "old"},
        {"C:\\NEW.TXT", 0, true, "NEW.TXT", nullptr},
        {"C:\\Dir\\Fresh.Txt", 0, true, "Dir/Fresh.Txt", nullptr},
        // An existing file in any spelling is truncated, not joined by a twin.
        {"C:\\FILE.TXT", 0, false, "file.txt", nullptr},
        {"C:\\DIR\\INNER.TXT", 0, false, "Dir/inner.txt", nullptr},
        {"C:\\RO.TXT", 5, false, "ro.txt", "keep"},
        {"C:\\HIDDEN.TXT", 5, false, "hidden.txt", "keep"},
        {"C:\\SYSTEM.TXT", 5, false, "system.txt", "keep"},
        {"C:\\DIR", 5, false, nullptr, nullptr},
        {"C:\\", 5, false, nullptr, nullptr},
        {"C:\\DANGLING", 5, false, nullptr, nullptr},
        {"C:\\FIFO", 5, false, nullptr, nullptr},
        {"C:\\ABC", 5, false, "ABC", "two"},
        {"C:\\NODIR\\NEW.TXT", 3, false, nullptr, nullptr},
        {"C:\\DIRLINK\\NEW.TXT", 3, false, nullptr, nullptr},
        {"C:\\BAD|NAME", 3, false, nullptr, nullptr},
        {"Q:\\NEW.TXT", 3, false, nullptr, nullptr},
    };
    // A copy's file is refused the same, and ends the same once closed.
    for (bool copy : {false, true}) {
        SCOPED_TRACE(copy ? "create_copy" : "create_file");
        tree.write("file.txt", "old");
        for (const Case& c : cases) {
            if (skip(c.path)) continue;
            int fd = 12345;
            bool created = !c.created;
            int code = copy ? testsupport::into(host::create_copy(c.path), fd)
                            : testsupport::into(host::create_file(c.path), fd, created);
            EXPECT_EQ(code, c.code) << c.path;
            if (!copy) {
                EXPECT_EQ(created, c.created) << c.path;
            }
            if (code != 0) {
                EXPECT_EQ(fd, -1) << c.path;
                if (c.before != nullptr) {
                    EXPECT_EQ(tree.content(c.host), c.before) << c.path;
                }
                continue;
            }
            ASSERT_GE(fd, 0) << c.path;
            EXPECT_EQ(::write(fd, "new", 3), 3);
            EXPECT_EQ(host::code_of(host::close_file(fd, true)), 0) << c.path;
            EXPECT_EQ(tree.content(c.host), "new") << c.path;
            if (c.created) std::filesystem::remove(tree.path(c.host));
        }
    }
    EXPECT_TRUE(std::filesystem::is_symlink(tree.path("dangling")));
    EXPECT_FALSE(tree.exists("nowhere"));
    EXPECT_FALSE(tree.exists("Dir/NEW.TXT"));
    EXPECT_TRUE(std::filesystem::is_fifo(tree.path("fifo")));
    EXPECT_FALSE(tree.exists("inner.txt")) << "no twin beside Dir/inner.txt";
}

TEST_F(HostFileOps, RemoveFile) {
    struct Case {
        const char* path;
        int code;
        const char* host;  // gone afterwards on success, still there on a refusal
    } cases[] = {
        {"C:\\FILE.TXT", 0, "file.txt"},
        {"C:\\dir\\inner.TXT", 0, "Dir/inner.txt"},
        {"C:\\HIDDEN.TXT", 0, "hidden.txt"},
        {"C:\\RO.TXT", 5, "ro.txt"},
        {"C:\\SYSTEM.TXT", 5, "system.txt"},
        {"C:\\EMPTY", 5, "empty"},
        {"C:\\", 5, nullptr},
        {"C:\\DIRLINK", 5, "dirlink"},
        {"C:\\DANGLING", 5, "dangling"},
        {"C:\\FIFO", 5, "fifo"},
        {"C:\\ABC", 5, "ABC"},
        {"C:\\abc", 5, "abc"},
        {"C:\\NONE.TXT", 2, nullptr},
        {"C:\\NODIR\\X", 3, nullptr},
        {"C:\\DIRLINK\\INNER.TXT", 3, nullptr},
    };
    for (const Case& c : cases) {
        if (skip(c.path)) continue;
        EXPECT_EQ(host::code_of(host::remove_file(c.path)), c.code) << c.path;
        if (c.host != nullptr) {
            EXPECT_EQ(tree.exists(c.host), c.code != 0) << c.path;
        }
    }
    EXPECT_TRUE(tree.exists("Dir"));
    EXPECT_EQ(tree.content("link"), "") << "the link's target went with FILE.TXT, the link stays";
    EXPECT_TRUE(tree.exists("link"));
}

// A removed file's blocks are freed by a thread of their own where the
// file system forgets the name at once: the name is gone when the removal
// returns, and once the freeing threads are stopped nothing holds any of
// the files. An empty file has nothing to free and is not held.
TEST_F(HostFileOps, RemovedFilesAreFreedOffTheProgramsThread) {
    struct statfs fs {};
    ASSERT_EQ(::statfs(tree.path("").c_str(), &fs), 0);
    auto type = static_cast<unsigned long>(fs.f_type);
    bool freed_apart = host::worker_threads() > 0 && (type == EXT4_SUPER_MAGIC || type == XFS_SUPER_MAGIC ||
                                                      type == BTRFS_SUPER_MAGIC);
    constexpr int kFiles = 40;  // more than may wait at once
    tree.mkdir("many");
    for (int i = 0; i < kFiles; ++i) tree.write("many/F" + std::to_string(i), std::string(8192, 'x'));
    tree.write("many/EMPTY", "");
    host::stop_freeing();
    std::uint64_t before = host::freed_off_thread();
    host::forget_directories();  // the directories the lookups keep open are counted apart
    std::size_t held = testsupport::open_descriptors();
    for (int i = 0; i < kFiles; ++i) {
        std::string name = "F" + std::to_string(i);
        EXPECT_EQ(host::code_of(host::remove_file("C:\\MANY\\" + name)), 0) << name;
        EXPECT_FALSE(tree.exists("many/" + name)) << name;
    }
    EXPECT_EQ(host::code_of(host::remove_file("C:\\MANY\\EMPTY")), 0);
    EXPECT_EQ(host::code_of(host::remove_dir("C:\\MANY")), 0) << "nothing is left in the directory";
    host::stop_freeing();
    host::forget_directories();
    EXPECT_EQ(testsupport::open_descriptors(), held);
    std::uint64_t apart = host::freed_off_thread() - before;
    if (freed_apart)
        EXPECT_GT(apart, 0u);
    else
        EXPECT_EQ(apart, 0u);
    EXPECT_LE(apart, static_cast<std::uint64_t>(kFiles));
}

// A run starts its threads once: the read-ahead's workers with its first
// walk and the freeing threads as removed files come to them, and keeps
// them through every change it makes (a directory made, a file removed)
// and every wait for the files to be freed (before a child runs): one
// round after another of those starts none. The file is held until the
// wait, so that it always waits for a freeing thread.
TEST_F(HostFileOps, ARunStartsItsThreadsOnce) {
    if (host::worker_threads() == 0) GTEST_SKIP() << "no thread reads ahead or frees removed files";
    const unsigned rounds = host::freeing_threads() + 2;  // more than the freeing threads
    for (unsigned r = 0; r < rounds; ++r)
        for (int d = 0; d < 3; ++d) tree.write("run/D" + std::to_string(d) + "/F" + std::to_string(r), std::string(8192, 'x'));
    host::stop_read_ahead();
    host::stop_freeing();
    const std::uint64_t before = host::threads_started();
    auto search = [](const std::string& spec) {
        std::unique_ptr<host::DirSearch> s;
        ASSERT_EQ(testsupport::into(host::DirSearch::start(spec, 0x10), s), 0) << spec;
        std::uint32_t index = 0;
        host::FoundEntry e;
        while (s->next(index, e)) {
        }
    };
    for (unsigned r = 0; r < rounds; ++r) {
        SCOPED_TRACE(r);
        search("C:\\RUN\\*.*");
        for (int d = 0; d < 3; ++d) search("C:\\RUN\\D" + std::to_string(d) + "\\*.*");
        EXPECT_EQ(host::code_of(host::make_dir("C:\\RUN\\NEW" + std::to_string(r))), 0);
        host::pause_freeing(true);
        EXPECT_EQ(host::code_of(host::remove_file("C:\\RUN\\D0\\F" + std::to_string(r))), 0);
        host::free_what_waits();
        host::pause_freeing(false);
        EXPECT_FALSE(tree.exists("run/D0/F" + std::to_string(r)));
    }
    const std::uint64_t started = host::threads_started() - before;
    EXPECT_LE(started, host::worker_threads() + host::freeing_threads());
    EXPECT_GT(started, 0u);
    host::stop_freeing();
}

// A write that finds the disk full while a removed file still waits to be
// freed gets that file's room: the copy that replaces one file after
// another on a nearly full disk goes through as when each old file was
// freed at its removal. The file is held as a removal holds it, and no
// thread takes it until the write has been made.
TEST_F(HostFileOps, AWriteToAFullDiskGetsTheRoomOfFilesWaitingToBeFreed) {
    if (host::worker_threads() == 0) GTEST_SKIP() << "no thread frees removed files";
    tree.mkdir("disk");
    std::string why;
    if (!testsupport::mount_tmpfs(tree.path("disk"), "1m", why)) GTEST_SKIP() << "can't mount a tmpfs: " << why;
    const std::string data(600 << 10, 'x');  // two of them don't fit
    tree.write("disk/OLD", data);
    host::pause_freeing(true);
    host::UniqueFd held(::open(tree.path("disk/OLD").c_str(), O_PATH | O_CLOEXEC));
    bool removed = held && ::unlink(tree.path("disk/OLD").c_str()) == 0;
    host::free_later(std::move(held));
    auto made = host::create_file("C:\\DISK\\NEW");
    std::size_t put = 0;
    int wrote = made.ok() ? host::code_of(host::write_file(made->fd, data.data(), data.size(), put)) : -1;
    if (made.ok()) (void)host::close_file(made->fd, true);
    host::pause_freeing(false);
    host::stop_freeing();
    testsupport::unmount(tree.path("disk"));
    ASSERT_TRUE(removed);
    ASSERT_TRUE(made.ok());
    EXPECT_EQ(wrote, 0);
    EXPECT_EQ(put, data.size());
}

// A file's creation, a new content's link and a directory's making that
// find no inode left while a removed file still waits to be freed get
// that file's inode, as when it was freed at its removal; with nothing
// waiting, the same call finds the disk full. The file is held as a removal
// holds it, and no thread takes it until the call has been made. (A
// rename takes no inode on tmpfs: its call is made the same way.)
TEST_F(HostFileOps, AnEntryMadeOnAFullDiskGetsTheInodeOfAFileWaitingToBeFreed) {
    if (host::worker_threads() == 0) GTEST_SKIP() << "no thread frees removed files";
    // Each makes D:\NEW, or replaces D:\KEPT, and says whether it did.
    auto closed = [](host::OrErrno<int> fd) { return fd.ok() && host::close_file(*fd, true).ok(); };
    struct Case {
        const char* what;
        std::function<bool()> make;
        const char* made;
    } cases[] = {
        {"a file made under its name",
         [] {
             host::OpenRequest request;
             request.access = Access::kWrite;
             request.if_missing = host::IfMissing::kCreate;
             auto made = host::open_entry("C:\\DISK\\NEW", request);
             return made.ok() && host::close_file(made->fd, true).ok();
         },
         "disk/NEW"},
        {"a new content, linked at its close", [&] { return closed(host::create_copy("C:\\DISK\\NEW")); }, "disk/NEW"},
        {"a new content over a file", [&] { return closed(host::create_copy("C:\\DISK\\KEPT")); }, "disk/KEPT"},
        {"a directory", [] { return host::make_dir("C:\\DISK\\NEW").ok(); }, "disk/NEW"},
    };
    tree.mkdir("disk");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string why;
        if (!testsupport::mount_tmpfs(tree.path("disk"), "1m", why, 8))
            GTEST_SKIP() << "can't mount a tmpfs: " << why;
        tree.write("disk/KEPT", "old");
        tree.write("disk/OLD", "old");
        for (int i = 0;; ++i) {
            int fd = ::open(tree.path("disk/FILL" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0) break;
            ::close(fd);
        }
        bool full = !c.make();
        host::pause_freeing(true);
        host::UniqueFd held(::open(tree.path("disk/OLD").c_str(), O_PATH | O_CLOEXEC));
        bool removed = held && ::unlink(tree.path("disk/OLD").c_str()) == 0;
        host::free_later(std::move(held));
        bool made = c.make();
        host::pause_freeing(false);
        host::stop_freeing();
        bool there = testsupport::present(tree.path(c.made));
        std::string kept = content_of(tree.path("disk/KEPT"));
        host::forget_directories();
        testsupport::unmount(tree.path("disk"));
        EXPECT_TRUE(full) << "with nothing waiting, the disk is full";
        ASSERT_TRUE(removed);
        EXPECT_TRUE(made);
        EXPECT_TRUE(there);
        EXPECT_EQ(kept, std::string(c.made) == "disk/KEPT" ? "" : "old");
    }
}

TEST_F(HostFileOps, RenameEntry) {
    tree.mkdir("work/sub");
    tree.mkdir("d");
    tree.write("other.txt", "other");
    map("C=" + tree.root() + ":\\WORK\\SUB;D=" + tree.path("d"));
    struct Case {
        const char* from;
        const char* to;
        int code;
        const char* gone;  // host entries afterwards, on success
        const char* made;
    } cases[] = {
        {"C:\\FILE.TXT", "C:\\Renamed.txt", 0, "file.txt", "Renamed.txt"},
        {"C:\\RENAMED.TXT", "C:\\DIR\\Moved.txt", 0, "Renamed.txt", "Dir/Moved.txt"},
        {"C:\\RO.TXT", "C:\\ro2.txt", 0, "ro.txt", "ro2.txt"},
        {"C:\\HIDDEN.TXT", "C:\\hidden2.txt", 0, "hidden.txt", "hidden2.txt"},
        {"C:\\EMPTY", "C:\\Emptied", 0, "empty", "Emptied"},
        // Another spelling of its own name.
        {"C:\\OTHER.TXT", "C:\\Other.TXT", 0, "other.txt", "Other.TXT"},
        {"C:\\OTHER.TXT", "C:\\Other.TXT", 5, nullptr, nullptr},
        // The new name taken, in any spelling, or by what no search shows.
        {"C:\\OTHER.TXT", "C:\\RO2.TXT", 5, nullptr, nullptr},
        {"C:\\OTHER.TXT", "C:\\dir", 5, nullptr, nullptr},
        {"C:\\OTHER.TXT", "C:\\abc", 5, nullptr, nullptr},
        {"C:\\OTHER.TXT", "C:\\DANGLING", 5, nullptr, nullptr},
        {"C:\\OTHER.TXT", "C:\\", 5, nullptr, nullptr},
        {"C:\\OTHER.TXT", "C:\\NODIR\\X", 3, nullptr, nullptr},
        {"C:\\OTHER.TXT", "C:\\DIRLINK\\X", 3, nullptr, nullptr},
        {"C:\\OTHER.TXT", "D:\\X", 17, nullptr, nullptr},
        {"C:\\NONE", "C:\\X", 2, nullptr, nullptr},
        {"C:\\NODIR\\NONE", "C:\\X", 3, nullptr, nullptr},
        {"C:\\SYSTEM.TXT", "C:\\X", 5, nullptr, nullptr},
        {"C:\\SYSDIR", "C:\\X", 5, nullptr, nullptr},
        {"C:\\LINK", "C:\\X", 5, nullptr, nullptr},
        {"C:\\FIFO", "C:\\X", 5, nullptr, nullptr},
        {"C:\\ABC", "C:\\X", 5, nullptr, nullptr},
        {"C:\\", "C:\\X", 5, nullptr, nullptr},
        {"D:\\", "D:\\X", 5, nullptr, nullptr},
        // A current directory and what leads to it, and a folder below itself.
        {"C:\\WORK\\SUB", "C:\\WORK\\X", 5, nullptr, nullptr},
        {"C:\\WORK", "C:\\X", 5, nullptr, nullptr},
        {"C:\\DIR", "C:\\DIR\\X", 5, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        if (skip(c.from)) continue;
        EXPECT_EQ(host::code_of(host::rename_entry(c.from, c.to)), c.code) << c.from << " -> " << c.to;
        if (c.gone != nullptr) {
            EXPECT_FALSE(tree.exists(c.gone)) << c.from;
        }
        if (c.made != nullptr) {
            EXPECT_TRUE(tree.exists(c.made)) << c.to;
        }
    }
    EXPECT_TRUE(tree.exists("work/sub"));
    EXPECT_TRUE(tree.exists("other.txt") || tree.exists("Other.TXT"));
    EXPECT_TRUE(tree.exists("abc") && tree.exists("ABC") && tree.exists("link") && tree.exists("fifo"));
    EXPECT_FALSE(tree.exists("X") || tree.exists("work/X") || tree.exists("Dir/X") || tree.exists("d/X"));
}

TEST_F(HostFileOps, MakeDir) {
    struct Case {
        const char* path;
        int code;
    } cases[] = {
        {"C:\\NEWDIR", 0},
        {"C:\\NEWDIR\\Deeper", 0},
        {"C:\\NEWDIR", 5},
        {"C:\\newdir", 5},
        {"C:\\FILE.TXT", 5},
        {"C:\\HIDDEN.TXT", 5},
        {"C:\\SYSDIR", 5},
        {"C:\\DANGLING", 5},
        {"C:\\FIFO", 5},
        {"C:\\ABC", 5},
        {"C:\\", 5},
        {"C:\\NODIR\\X", 3},
        {"C:\\DIRLINK\\X", 3},
        {"C:\\FILE.TXT\\X", 3},
        {"Q:\\X", 3},
    };
    for (const Case& c : cases) {
        if (skip(c.path)) continue;
        EXPECT_EQ(host::code_of(host::make_dir(c.path)), c.code) << c.path;
    }
    EXPECT_TRUE(std::filesystem::is_directory(tree.path("NEWDIR/Deeper")));
    EXPECT_FALSE(tree.exists("nowhere"));
    EXPECT_FALSE(tree.exists("Dir/X"));
    // The new directory is there for what follows at once.
    int fd = -1;
    bool created = false;
    ASSERT_EQ(testsupport::into(host::create_file("C:\\NEWDIR\\DEEPER\\F"), fd, created), 0);
    EXPECT_EQ(host::code_of(host::close_file(fd, true)), 0);
    EXPECT_TRUE(tree.exists("NEWDIR/Deeper/F"));
}

TEST_F(HostFileOps, RemoveDir) {
    tree.mkdir("work/sub");
    tree.mkdir("d");
    tree.mkdir("gone");
    map("C=" + tree.root() + ":\\WORK\\SUB;D=" + tree.path("d"));
    struct Case {
        const char* path;
        int code;
        const char* host;  // gone afterwards on success, still there on a refusal
    } cases[] = {
        {"C:\\EMPTY", 0, "empty"},
        {"C:\\gone", 0, "gone"},
        {"C:\\EMPTY", 3, nullptr},
        {"C:\\DIR", 5, "Dir"},
        {"C:\\FULL", 5, "full"},
        {"C:\\HOLDSLINK", 5, "holdslink"},
        {"C:\\RODIR", 5, "rodir"},
        {"C:\\SYSDIR", 5, "sysdir"},
        {"C:\\DIRLINK", 5, "dirlink"},
        {"C:\\ABC", 5, "ABC"},
        {"C:\\WORK\\SUB", 5, "work/sub"},
        {"C:\\D", 5, "d"},  // the root of drive D:
        {"C:\\", 5, nullptr},
        {"D:\\", 5, nullptr},
        {"C:\\FILE.TXT", 3, "file.txt"},
        {"C:\\NODIR\\X", 3, nullptr},
        {"Q:\\X", 3, nullptr},
    };
    for (const Case& c : cases) {
        if (skip(c.path)) continue;
        EXPECT_EQ(host::code_of(host::remove_dir(c.path)), c.code) << c.path;
        if (c.host != nullptr) {
            EXPECT_EQ(tree.exists(c.host), c.code != 0) << c.path;
        }
    }
    EXPECT_TRUE(tree.exists("holdslink/up"));
}

TEST_F(HostFileOps, LookupsFollowWhatTheOperationsChanged) {
    // Known first, in the state before each change.
    EXPECT_EQ(host::resolve("C:\\DIR\\INNER.TXT").presence, host::Presence::kFound);
    ASSERT_EQ(host::code_of(host::rename_entry("C:\\DIR", "C:\\Moved")), 0);
    EXPECT_EQ(host::resolve("C:\\DIR\\INNER.TXT").presence, host::Presence::kUnreached);
    EXPECT_EQ(host::resolve("C:\\MOVED\\INNER.TXT").path, tree.path("Moved/inner.txt"));

    ASSERT_EQ(host::code_of(host::make_dir("C:\\DIR")), 0);
    EXPECT_EQ(host::resolve("C:\\DIR").presence, host::Presence::kFound);
    EXPECT_EQ(host::code_of(host::remove_dir("C:\\DIR")), 0);
    EXPECT_EQ(host::resolve("C:\\DIR").presence, host::Presence::kLastMissing);

    ASSERT_EQ(host::code_of(host::remove_file("C:\\MOVED\\INNER.TXT")), 0);
    EXPECT_EQ(host::resolve("C:\\MOVED\\INNER.TXT").presence, host::Presence::kLastMissing);
    int fd = -1;
    bool created = false;
    ASSERT_EQ(testsupport::into(host::create_file("C:\\MOVED\\Inner.TXT"), fd, created), 0);
    EXPECT_TRUE(created);
    host::code_of(host::close_file(fd, true));
    EXPECT_EQ(host::resolve("C:\\MOVED\\INNER.TXT").path, tree.path("Moved/Inner.TXT"));
}

// A directory that the lookups hold, moved elsewhere (within the drive or
// out of it) by another program and a link to a folder outside put in its
// place: the operations follow the directory where it went, as a walk
// that holds it does, and never pass through the link. Once the ways are
// forgotten (as after a child ran), the path meets the link and leads
// nowhere.
TEST_F(HostFileOps, AMovedDirectoryIsFollowedAndTheLinkInItsPlaceIsNot) {
    tree.mkdir("drive/SUB/E");
    tree.write("drive/SUB/A", "a");
    tree.mkdir("outside/E");
    tree.write("outside/A", "outside");
    tree.write("drive/B", "b");
    map("C=" + tree.path("drive"));
    struct Swap {
        const char* name;
        std::string moved_to;  // where the real SUB goes: inside the drive or out of it
        std::string link_to;   // where the link put in its place leads
    } swaps[] = {
        {"moved within the drive", "drive/OLD", "outside"},
        {"moved out of the drive", "outside/SUB", "outside"},
        {"moved out of the drive, the link leading to it", "outside/SUB", "outside/SUB"},
    };
    for (const Swap& s : swaps) {
        SCOPED_TRACE(s.name);
        int fd = -1;
        ASSERT_EQ(testsupport::into(host::open_file("C:\\SUB\\A", Access::kRead), fd), 0);  // the lookups hold SUB
        host::code_of(host::close_file(fd, false));
        ASSERT_EQ(std::rename(tree.path("drive/SUB").c_str(), tree.path(s.moved_to).c_str()), 0);
        tree.symlink(tree.path(s.link_to), "drive/SUB");

        bool created = false;
        ASSERT_EQ(testsupport::into(host::create_file("C:\\SUB\\X"), fd, created), 0);
        host::code_of(host::close_file(fd, true));
        EXPECT_EQ(host::code_of(host::make_dir("C:\\SUB\\D")), 0);
        EXPECT_EQ(host::code_of(host::remove_dir("C:\\SUB\\E")), 0);
        EXPECT_EQ(host::code_of(host::set_attributes("C:\\SUB\\A", host::kHidden)), 0);
        EXPECT_EQ(host::code_of(host::rename_entry("C:\\SUB", "C:\\C")), 5);  // the link itself is a system entry
        const std::string moved = tree.path(s.moved_to) + "/";
        EXPECT_TRUE(std::filesystem::exists(moved + "X"));
        EXPECT_TRUE(std::filesystem::is_directory(moved + "D"));
        EXPECT_FALSE(std::filesystem::exists(moved + "E"));
        EXPECT_TRUE(tree.dosattrib(s.moved_to + "/A").has_value());
        if (s.link_to != s.moved_to) {
            EXPECT_EQ(content_of(tree.path("outside/A")), "outside");
            EXPECT_TRUE(std::filesystem::is_directory(tree.path("outside/E")));
            EXPECT_FALSE(std::filesystem::exists(tree.path("outside/X")));
            EXPECT_FALSE(std::filesystem::exists(tree.path("outside/D")));
        }
        EXPECT_EQ(content_of(tree.path("drive/B")), "b");

        host::forget_directories();
        EXPECT_EQ(testsupport::into(host::open_file("C:\\SUB\\A", Access::kRead), fd), 3);
        EXPECT_EQ(testsupport::into(host::create_file("C:\\SUB\\Y"), fd, created), 3);
        EXPECT_EQ(host::code_of(host::remove_file("C:\\SUB\\X")), 3);
        EXPECT_EQ(host::code_of(host::set_attributes("C:\\SUB\\A", 0)), 3);
        EXPECT_EQ(host::code_of(host::rename_entry("C:\\B", "C:\\SUB\\B")), 3);
        EXPECT_TRUE(tree.dosattrib(s.moved_to + "/A").has_value());
        EXPECT_FALSE(std::filesystem::exists(moved + "Y"));
        EXPECT_FALSE(std::filesystem::exists(tree.path(s.link_to) + "/Y"));

        // Back as it was for the next swap.
        ASSERT_EQ(::unlink(tree.path("drive/SUB").c_str()), 0);
        std::filesystem::remove_all(tree.path("drive/SUB"));
        ASSERT_EQ(std::rename(tree.path(s.moved_to).c_str(), tree.path("drive/SUB").c_str()), 0);
        std::filesystem::remove_all(tree.path("drive/SUB"));
        tree.mkdir("drive/SUB/E");
        tree.write("drive/SUB/A", "a");
        host::forget_directories();
    }
}

// Operations one after another in one directory, the way a copy goes: the
// directory moved out of the drive meanwhile and another made in its
// place, they go on in the one they hold, wherever it went; renamed to
// another spelling, it is the same directory. A directory that another
// program removed is not held on to: the path leads to what stands there
// now. So does the drive's own directory, held as the others are.
TEST_F(HostFileOps, OperationsInOneDirectoryFollowItWhereItWent) {
    tree.mkdir("outside");
    map("C=" + tree.path("drive"));
    struct Change {
        const char* name;
        const char* moved_to;  // where the directory that the operations used goes; nullptr: removed
        const char* now;       // where the operations act afterwards
    } changes[] = {
        {"moved out of the drive, another made in its place", "outside/SUB", "outside/SUB"},
        {"renamed to another spelling", "drive/Sub", "drive/Sub"},
        {"removed, another made in its place", nullptr, "drive/SUB"},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        tree.mkdir("drive/SUB");
        tree.write("drive/SUB/A", "old");
        int fd = -1;
        bool created = false;
        ASSERT_EQ(testsupport::into(host::open_file("C:\\SUB\\A", Access::kRead), fd), 0);
        host::code_of(host::close_file(fd, false));
        ASSERT_EQ(testsupport::into(host::create_file("C:\\SUB\\N1"), fd, created), 0);
        host::code_of(host::close_file(fd, true));

        if (c.moved_to != nullptr)
            ASSERT_EQ(std::rename(tree.path("drive/SUB").c_str(), tree.path(c.moved_to).c_str()), 0);
        else
            std::filesystem::remove_all(tree.path("drive/SUB"));
        if (!tree.exists("drive/Sub")) {
            tree.mkdir("drive/SUB");
            tree.write("drive/SUB/A", "new");
        }
        std::string now = tree.path(c.now) + "/";
        ASSERT_EQ(testsupport::into(host::open_file("C:\\SUB\\A", Access::kRead), fd), 0);
        EXPECT_EQ(read_fd(fd), content_of(now + "A"));
        host::code_of(host::close_file(fd, false));
        ASSERT_EQ(testsupport::into(host::create_file("C:\\SUB\\N2"), fd, created), 0);
        EXPECT_TRUE(created);
        host::code_of(host::close_file(fd, true));
        EXPECT_TRUE(std::filesystem::exists(now + "N2"));
        EXPECT_EQ(host::code_of(host::set_attributes("C:\\SUB\\N2", host::kReadOnly)), 0);
        struct stat st {};
        ASSERT_EQ(::stat((now + "N2").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0222, 0u);
        EXPECT_EQ(host::code_of(host::remove_file("C:\\SUB\\N1")), c.moved_to != nullptr ? 0 : 2);
        EXPECT_FALSE(std::filesystem::exists(now + "N1"));

        std::filesystem::remove_all(tree.path("outside/SUB"));
        std::filesystem::remove_all(tree.path("drive/SUB"));
        std::filesystem::remove_all(tree.path("drive/Sub"));
        host::forget_directories();
    }

    // The drive's own directory swapped for another while held: the one
    // held serves, wherever it went.
    tree.write("drive/SUB/B", "drive");
    ASSERT_EQ(host::resolve("C:\\SUB\\B").presence, host::Presence::kFound);
    tree.mkdir("other/SUB");
    tree.write("other/SUB/B", "other");
    ASSERT_EQ(std::rename(tree.path("drive").c_str(), tree.path("old-drive").c_str()), 0);
    ASSERT_EQ(std::rename(tree.path("other").c_str(), tree.path("drive").c_str()), 0);
    EXPECT_EQ(host::code_of(host::remove_file("C:\\SUB\\B")), 0);
    EXPECT_FALSE(tree.exists("old-drive/SUB/B"));
    EXPECT_TRUE(tree.exists("drive/SUB/B"));
}

bool later(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Waits until the file system stamps changes later than the directory's
// modification time, as a probe file stamped now shows: whatever is changed
// in the directory from then on moves its stamp.
void wait_past_stamp(const std::string& dir, const std::string& probe) {
    struct stat was {};
    ASSERT_EQ(::stat(dir.c_str(), &was), 0);
    EXPECT_TRUE(testsupport::wait_until([&] {
        struct stat now {};
        return ::utimensat(AT_FDCWD, probe.c_str(), nullptr, 0) == 0 && ::stat(probe.c_str(), &now) == 0 &&
               later(now.st_mtim, was.st_mtim);
    })) << "the clock of the file system did not move";
}

// Removing one name after another from a directory: the lookups go on
// knowing the names that are left, whatever the spelling; and what
// another program changes there afterwards is still seen, a name that now
// clashes in case included.
TEST_F(HostFileOps, RemovalsKeepTheNamesKnown) {
    for (const char* name : {"dir2/One.txt", "dir2/Two.txt", "dir2/Three.txt", "dir2/Four.txt", "dir2/sub/x"})
        tree.write(name, "x");
    tree.write("probe", "");  // stamped to tell the time, outside dir2
    EXPECT_EQ(host::code_of(host::remove_file("C:\\DIR2\\ONE.TXT")), 0);
    EXPECT_EQ(host::code_of(host::remove_file("C:\\dir2\\two.txt")), 0);
    EXPECT_EQ(host::code_of(host::remove_file("C:\\Dir2\\TWO.TXT")), 2);
    EXPECT_EQ(host::resolve("C:\\DIR2\\THREE.TXT").path, tree.path("dir2/Three.txt"));
    EXPECT_EQ(host::code_of(host::remove_file("C:\\DIR2\\SUB\\X")), 0);
    EXPECT_EQ(host::code_of(host::remove_dir("C:\\DIR2\\SUB")), 0);
    EXPECT_EQ(host::resolve("C:\\DIR2\\SUB").presence, host::Presence::kLastMissing);
    EXPECT_FALSE(tree.exists("dir2/One.txt"));
    EXPECT_FALSE(tree.exists("dir2/sub"));

    // Another program, once its changes can't carry the stamp the
    // directory has now.
    wait_past_stamp(tree.path("dir2"), tree.path("probe"));
    tree.write("dir2/three.TXT", "clash");
    tree.write("dir2/Five.txt", "new");
    EXPECT_EQ(host::code_of(host::remove_file("C:\\DIR2\\THREE.TXT")), 5);
    EXPECT_EQ(host::resolve("C:\\DIR2\\FIVE.TXT").path, tree.path("dir2/Five.txt"));
    EXPECT_EQ(host::code_of(host::remove_file("C:\\DIR2\\FOUR.TXT")), 0);
    wait_past_stamp(tree.path("dir2"), tree.path("probe"));
    ASSERT_EQ(::unlink(tree.path("dir2/Five.txt").c_str()), 0);
    EXPECT_EQ(host::code_of(host::remove_file("C:\\DIR2\\FIVE.TXT")), 2);
    EXPECT_TRUE(tree.exists("dir2/Three.txt"));
    EXPECT_TRUE(tree.exists("dir2/three.TXT"));
}

TEST_F(HostFileOps, StampsSetTheModificationTime) {
    int fd = -1;
    ASSERT_EQ(testsupport::into(host::open_file("C:\\FILE.TXT", Access::kWrite), fd), 0);
    host::DosStamp stamp = host::make_stamp(1991, 3, 14, 10, 22, 30);
    EXPECT_EQ(host::code_of(host::set_file_stamp(fd, stamp)), 0);
    EXPECT_EQ(host::code_of(host::set_file_stamp(fd, host::DosStamp{0, 0})), 87);  // month 0
    EXPECT_EQ(host::code_of(host::close_file(fd, true)), 0);
    struct stat st {};
    ASSERT_EQ(::stat(tree.path("file.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, testsupport::utc(1991, 3, 14, 10, 22, 30));
    EXPECT_EQ(st.st_atime, st.st_mtime);
}

TEST_F(HostFileOps, CloseReportsWhatTheVerifyFlagFinds) {
    // A pipe can't be flushed to storage: with the flag on, that is a
    // write fault, not a success.
    struct Case {
        const char* verify;
        bool written;
        int code;
    } cases[] = {
        {"ON", true, 29},
        {"ON", false, 0},
        {"OFF", true, 0},
    };
    for (const Case& c : cases) {
        set_env("VERIFY", c.verify);
        host::reset_for_tests();
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        EXPECT_EQ(host::code_of(host::close_file(fds[1], c.written)), c.code) << c.verify << " " << c.written;
        EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1) << "closed all the same";
        ::close(fds[0]);
    }
    set_env("VERIFY", "ON");
    host::reset_for_tests();
    int fd = -1;
    bool created = false;
    ASSERT_EQ(testsupport::into(host::create_file("C:\\V.TXT"), fd, created), 0);
    EXPECT_EQ(::write(fd, "v", 1), 1);
    EXPECT_EQ(host::code_of(host::close_file(fd, true)), 0);
    EXPECT_EQ(host::code_of(host::close_file(fd, false)), 6);
    EXPECT_EQ(host::code_of(host::close_file(-1, false)), 6);
}

TEST_F(HostFileOps, DiscardRemovesOnlyTheFileItMade) {
    // Made under its name, as an open that opens or creates makes it.
    host::OpenRequest request;
    request.access = Access::kWrite;
    request.if_missing = host::IfMissing::kCreate;
    host::OpenResult made;
    ASSERT_EQ(testsupport::into(host::open_entry("C:\\HALF.TXT", request), made), 0);
    int fd = made.fd;
    EXPECT_EQ(::write(fd, "ha", 2), 2);
    ::fchmod(fd, 0444);
    EXPECT_EQ(host::code_of(host::discard_file("C:\\HALF.TXT", fd)), 0);
    EXPECT_FALSE(tree.exists("HALF.TXT"));

    // Another file under the name meanwhile stays.
    ASSERT_EQ(testsupport::into(host::open_entry("C:\\HALF.TXT", request), made), 0);
    fd = made.fd;
    tree.write("swap", "theirs");
    ASSERT_EQ(std::rename(tree.path("swap").c_str(), tree.path("HALF.TXT").c_str()), 0);
    EXPECT_EQ(host::code_of(host::discard_file("C:\\HALF.TXT", fd)), 5);
    EXPECT_EQ(tree.content("HALF.TXT"), "theirs");
}

// A copy's file has no name while it is written: the name holds the old
// file, or nothing, until the close gives it the new one, with the old
// one's permissions. Dropped (discarded, or its name removed while it is
// open), it leaves the name as it was.
TEST_F(HostFileOps, ACopyHasNoNameUntilItIsClosed) {
    ::chmod(tree.path("file.txt").c_str(), 0640);
    auto entries = [&] { return std::distance(std::filesystem::directory_iterator(tree.path("")), {}); };
    const auto before = entries();
    int fd = -1, fresh = -1;
    ASSERT_EQ(testsupport::into(host::create_copy("C:\\FILE.TXT"), fd), 0);
    EXPECT_TRUE(host::has_no_name(fd));
    EXPECT_EQ(::write(fd, "new", 3), 3);
    EXPECT_EQ(tree.content("file.txt"), "old");
    ASSERT_EQ(testsupport::into(host::create_copy("C:\\FRESH.TXT"), fresh), 0);
    EXPECT_FALSE(tree.exists("FRESH.TXT"));
    EXPECT_EQ(host::code_of(host::close_file(fd, true)), 0);
    EXPECT_EQ(host::code_of(host::close_file(fresh, true)), 0);
    EXPECT_EQ(tree.content("file.txt"), "new");
    EXPECT_EQ(tree.mode("file.txt"), 0640u);
    EXPECT_EQ(tree.content("FRESH.TXT"), "");

    ASSERT_EQ(testsupport::into(host::create_copy("C:\\FILE.TXT"), fd), 0);
    EXPECT_EQ(::write(fd, "half", 4), 4);
    EXPECT_EQ(host::code_of(host::discard_file("C:\\FILE.TXT", fd)), 0);
    EXPECT_EQ(tree.content("file.txt"), "new");

    host::HandleTable held(3, 20);
    unsigned handle = 0;
    ASSERT_EQ(testsupport::into(host::create_copy("C:\\FILE.TXT"), fd), 0);
    ASSERT_EQ(testsupport::into(held.add(host::OpenHandle{fd, Access::kWrite}), handle), 0);
    EXPECT_EQ(::write(fd, "half", 4), 4);
    EXPECT_EQ(host::code_of(host::remove_file("C:\\file.txt", &held)), 0);
    EXPECT_EQ(host::code_of(host::close_file(fd, true)), 0);
    EXPECT_EQ(tree.content("file.txt"), "new");

    // Its directory moved meanwhile, the file is still told by its path.
    host::OpenHandle taken;
    ASSERT_TRUE(held.take(handle, taken));
    ASSERT_EQ(testsupport::into(host::create_copy("C:\\DIR\\HALF.TXT"), fd), 0);
    ASSERT_EQ(testsupport::into(held.add(host::OpenHandle{fd, Access::kWrite}), handle), 0);
    ASSERT_EQ(std::rename(tree.path("Dir").c_str(), tree.path("Moved").c_str()), 0);
    EXPECT_EQ(host::code_of(host::remove_file("C:\\DIR\\HALF.TXT", &held)), 0);
    EXPECT_EQ(host::code_of(host::close_file(fd, true)), 0);
    EXPECT_FALSE(tree.exists("Moved/HALF.TXT"));
    ASSERT_EQ(std::rename(tree.path("Moved").c_str(), tree.path("Dir").c_str()), 0);
    EXPECT_EQ(entries(), before + 1) << "FRESH.TXT and nothing left under a temporary name";
}

// What came under the name while the copy was written (a file made there,
// or one put in place of the file it replaces) is not replaced: the close
// reports access denied and the name keeps it.
TEST_F(HostFileOps, ACopyReplacesOnlyWhatItWasOpenedOver) {
    for (const char* name : {"LATE.TXT", "file.txt"}) {
        SCOPED_TRACE(name);
        int fd = -1;
        ASSERT_EQ(testsupport::into(host::create_copy(std::string("C:\\") + name), fd), 0);
        EXPECT_EQ(::write(fd, "mine", 4), 4);
        tree.write("swap", "theirs");
        ASSERT_EQ(std::rename(tree.path("swap").c_str(), tree.path(name).c_str()), 0);
        EXPECT_EQ(host::code_of(host::close_file(fd, true)), 5);
        EXPECT_EQ(tree.content(name), "theirs");
    }
}

// A file opened denying writers that another program changes meanwhile,
// cut short or written over in place, reports sharing violation at its
// end instead of 0 bytes; one left alone ends as usual.
TEST_F(HostFileOps, AReadAtTheEndTellsAFileChangedSinceItsOpen) {
    const struct {
        const char* what;
        std::function<void(int)> change;
        int code;
    } cases[] = {
        {"left alone", [](int) {}, 0},
        {"cut short", [](int w) { ASSERT_EQ(::ftruncate(w, 1), 0); }, 32},
        {"written over", [](int w) { ASSERT_EQ(::pwrite(w, "X", 1, 0), 1); }, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host::OpenResult opened = open_source_denying_writers();
        ASSERT_GE(opened.fd, 0);
        char buffer[64];
        std::size_t got = 0;
        EXPECT_EQ(testsupport::into(host::read_file(opened.fd, buffer, 6), got), 0);
        int writer = ::open(tree.path("src.txt").c_str(), O_WRONLY);
        ASSERT_GE(writer, 0);
        c.change(writer);
        ::close(writer);
        int rc = 0;
        do rc = testsupport::into(host::read_file(opened.fd, buffer, sizeof buffer), got);
        while (rc == 0 && got != 0);
        EXPECT_EQ(rc, c.code);
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(host::code_of(host::close_file(opened.fd, false)), 0);
    }
}

// A file opened denying writers and read up to the size it had at its
// open is at its end without another read, while it is unchanged; one
// that grew meanwhile gives what was added and then sharing violation.
TEST_F(HostFileOps, AReadAtTheSizeSeenAtTheOpenEndsWithoutReading) {
    for (bool grown : {false, true}) {
        SCOPED_TRACE(grown ? "grown" : "left alone");
        host::OpenResult opened = open_source_denying_writers();
        ASSERT_GE(opened.fd, 0);
        char buffer[64];
        std::size_t got = 0;
        ASSERT_EQ(testsupport::into(host::read_file(opened.fd, buffer, sizeof buffer), got), 0);
        EXPECT_EQ(got, 11u);
        if (grown) tree.write("src.txt", "source data, and more");
        std::uint64_t spared = host::reads_spared_at_end();
        int rc = testsupport::into(host::read_file(opened.fd, buffer, sizeof buffer), got);
        if (grown) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(std::string(buffer, got), ", and more");
            EXPECT_EQ(testsupport::into(host::read_file(opened.fd, buffer, sizeof buffer), got), 32);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(got, 0u);
            EXPECT_EQ(host::reads_spared_at_end(), spared + 1);
        }
        EXPECT_EQ(host::code_of(host::close_file(opened.fd, false)), 0);
    }
}

// The archive bit of a source is cleared after its copy only while the
// source is as the check of its end saw it, and the mark then records
// that state: a change made after the check keeps the bit (sharing
// violation), however it was made. A clear that follows no copy is
// measured against nothing.
TEST_F(HostFileOps, AClearAfterACopyHoldsOnlyForWhatTheCopySaw) {
    if (!xattrs_) GTEST_SKIP() << "the file system refuses user extended attributes";
    const struct {
        const char* what;
        std::function<void()> change;  // after the source's close
        int code;
    } cases[] = {
        {"left alone", [] {}, 0},
        {"written over in place", [&] { tree.write("src.txt", "SOURCE DATA"); }, 32},
        {"replaced by a file of the same size and time",
         [&] {
             struct stat st {};
             ASSERT_EQ(::stat(tree.path("src.txt").c_str(), &st), 0);
             tree.write("new.txt", "source data");
             struct timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, tree.path("new.txt").c_str(), times, 0), 0);
             ASSERT_EQ(::rename(tree.path("new.txt").c_str(), tree.path("src.txt").c_str()), 0);
         },
         32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host::OpenResult opened = open_source_denying_writers();
        ASSERT_GE(opened.fd, 0);
        read_to_end_and_close(opened.fd);
        c.change();
        // The copy's own destination comes first, and leaves the source's
        // record alone.
        tree.write("dst.txt", "source data");
        EXPECT_EQ(host::code_of(host::set_attributes("C:\\DST.TXT", 0)), 0);
        EXPECT_EQ(host::code_of(host::set_attributes("C:\\SRC.TXT", 0)), c.code);
        host::OrErrno<unsigned> bits = host::get_attributes("C:\\SRC.TXT");
        ASSERT_EQ(host::code_of(bits), 0);
        EXPECT_EQ(*bits & host::kArchive, c.code == 0 ? 0u : host::kArchive);
        // Taken once: a clear again is one that follows no copy.
        EXPECT_EQ(host::code_of(host::set_attributes("C:\\SRC.TXT", 0)), 0);
        EXPECT_EQ(*host::get_attributes("C:\\SRC.TXT") & host::kArchive, 0u);
        EXPECT_EQ(host::code_of(host::set_attributes("C:\\SRC.TXT", host::kArchive)), 0);
    }
}

// The mark of a source cleared after its copy names the file: another
// file put in its place with the same time, size and attributes, as a
// copy that keeps them makes it, still has the archive bit.
TEST_F(HostFileOps, TheMarkAfterACopyNamesTheFile) {
    if (!xattrs_) GTEST_SKIP() << "the file system refuses user extended attributes";
    struct stat root {};
    ASSERT_EQ(::stat(tree.path("").c_str(), &root), 0);
    if (!host::volume_has(root.st_dev, host::Trait::kTrustedInodes)) GTEST_SKIP() << "inode numbers can't be trusted";
    host::OpenResult opened = open_source_denying_writers();
    ASSERT_GE(opened.fd, 0);
    read_to_end_and_close(opened.fd);
    ASSERT_EQ(host::code_of(host::set_attributes("C:\\SRC.TXT", 0)), 0);
    EXPECT_EQ(*host::get_attributes("C:\\SRC.TXT") & host::kArchive, 0u);
    namespace fs = std::filesystem;
    fs::copy_file(tree.path("src.txt"), tree.path("twin.txt"));
    for (const char* name : {"user.DOSATTRIB", "user.ramix.archived"}) {
        char value[128];
        ssize_t n = ::getxattr(tree.path("src.txt").c_str(), name, value, sizeof value);
        ASSERT_GT(n, 0);
        ASSERT_EQ(::setxattr(tree.path("twin.txt").c_str(), name, value, static_cast<std::size_t>(n), 0), 0);
    }
    struct stat st {};
    ASSERT_EQ(::stat(tree.path("src.txt").c_str(), &st), 0);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, tree.path("twin.txt").c_str(), times, 0), 0);
    ASSERT_EQ(::rename(tree.path("twin.txt").c_str(), tree.path("src.txt").c_str()), 0);
    EXPECT_EQ(*host::get_attributes("C:\\SRC.TXT") & host::kArchive, host::kArchive);
}

// The status of a file opened for reading tells the attributes it has
// when asked: those it had at the open, read through the descriptor, and
// what another program changed since (its stored word, its permissions).
TEST_F(HostFileOps, TheStatusOfAnOpenFileTellsItsAttributesNow) {
    if (!tree.xattrs_supported()) GTEST_SKIP() << "no user extended attributes here";
    tree.write("src.txt", "source data");
    ASSERT_TRUE(tree.set_dosattrib("src.txt", "0x2"));
    for (host::Share share : {host::Share::kAny, host::Share::kDenyWriters}) {
        SCOPED_TRACE(share == host::Share::kAny ? "any sharing" : "denying writers");
        ASSERT_EQ(::chmod(tree.path("src.txt").c_str(), 0644), 0);
        ASSERT_TRUE(tree.set_dosattrib("src.txt", "0x2"));
        host::OpenRequest request;
        request.share = share;
        host::OpenResult opened;
        ASSERT_EQ(testsupport::into(host::open_entry("C:\\SRC.TXT", request), opened), 0);
        host::FileStatus status;
        ASSERT_EQ(testsupport::into(host::file_status(opened.fd), status), 0);
        EXPECT_EQ(status.attributes, host::kHidden | host::kArchive);  // text without the archive mark
        char buffer[64];
        std::size_t got = 0;
        do ASSERT_EQ(testsupport::into(host::read_file(opened.fd, buffer, sizeof buffer), got), 0);
        while (got != 0);
        ASSERT_EQ(testsupport::into(host::file_status(opened.fd), status), 0);
        EXPECT_EQ(status.attributes, host::kHidden | host::kArchive);  // text without the archive mark

        ASSERT_TRUE(tree.set_dosattrib("src.txt", "0x20"));
        ASSERT_EQ(testsupport::into(host::file_status(opened.fd), status), 0);
        EXPECT_EQ(status.attributes, host::kArchive);
        ASSERT_EQ(::chmod(tree.path("src.txt").c_str(), 0444), 0);
        ASSERT_EQ(testsupport::into(host::file_status(opened.fd), status), 0);
        EXPECT_EQ(status.attributes, host::kArchive | host::kReadOnly);
        EXPECT_EQ(host::code_of(host::close_file(opened.fd, false)), 0);
    }
}

}  // namespace

// The attributes set on a copy just closed are the ones it ends with,
// whether they are what a new file has anyway or not, and also when
// another copy was closed in between.
TEST_F(HostFileOps, AttributesSetOnACopyJustClosed) {
    const unsigned kArchive = host::kArchive, kHidden = host::kHidden;
    const unsigned kReadOnly = host::kReadOnly, kSystem = host::kSystem;
    for (unsigned wanted : {kArchive, 0u, kArchive | kHidden, kReadOnly | kArchive, kSystem}) {
        SCOPED_TRACE(wanted);
        for (const char* other : {static_cast<const char*>(nullptr), "C:\\OTHER.TXT"}) {
            int fd = -1;
            ASSERT_EQ(testsupport::into(host::create_copy("C:\\NEW.TXT"), fd), 0);
            EXPECT_EQ(::write(fd, "new", 3), 3);
            ASSERT_EQ(host::code_of(host::close_file(fd, true)), 0);
            if (other != nullptr) {
                ASSERT_EQ(testsupport::into(host::create_copy(other), fd), 0);
                ASSERT_EQ(host::code_of(host::close_file(fd, true)), 0);
            }
            EXPECT_EQ(host::code_of(host::set_attributes("c:\\new.txt", wanted)), 0);
            host::OrErrno<unsigned> got = host::get_attributes("C:\\NEW.TXT");
            EXPECT_EQ(host::code_of(got), 0);
            EXPECT_EQ(got.ok() ? *got : 0xFFFF, wanted);
            ::chmod(tree.path("NEW.TXT").c_str(), 0644);
            std::filesystem::remove(tree.path("NEW.TXT"));
            if (other != nullptr) std::filesystem::remove(tree.path("OTHER.TXT"));
        }
    }
}
