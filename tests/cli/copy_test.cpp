// The copy command on real trees: what it creates and copies under each
// switch, its messages and their streams, the attributes and stamps it
// gives, and what it refuses: a tree copied into itself, a destination
// it may not replace, a source another program is writing, a full disk,
// and anything outside the destination tree.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cli/harness.h"
#include "unit/support/proc_watch.h"
#include "unit/support/test_data.h"
#include "unit/support/tmpfs.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

using testsupport::pattern;
using testsupport::utc;  // the runs have TZ=UTC

// Drive C: holds the source, drive D: the destination; the run starts at
// the scratch root, outside both.
class Copy : public BuildTree {
protected:
    void SetUp() override {
        BuildTree::SetUp();
        mkdir("c/SRC");
        mkdir("d");
        xattrs_ = dosattrib("c/SRC", "0x10");
        if (xattrs_) ::removexattr(path("c/SRC").c_str(), "user.DOSATTRIB");
    }
    Options opts() const { return drives("CD"); }
    Result copy(const Args& args, Options o) const {
        Args all{"/C"};
        all.insert(all.end(), args.begin(), args.end());
        return ramix(all, o);
    }
    Result copy(const Args& args) const { return copy(args, opts()); }

    std::time_t mtime(const std::string& rel) const {
        struct stat st {};
        ::lstat(path(rel).c_str(), &st);
        return st.st_mtime;
    }
    bool readonly(const std::string& rel) const {
        struct stat st {};
        ::lstat(path(rel).c_str(), &st);
        return (st.st_mode & 0222) == 0;
    }
    // The hidden, system and archive bits as user.DOSATTRIB holds them; a
    // file without it has archive.
    unsigned dosbits(const std::string& rel) const {
        char value[64] = {};
        ssize_t n = ::lgetxattr(path(rel).c_str(), "user.DOSATTRIB", value, sizeof value - 1);
        if (n < 0) return 0x20;
        return static_cast<unsigned>(std::strtoul(value, nullptr, 16)) & 0x26;
    }
    std::string errors(const std::string& messages = "") const { return banner(build()) + messages; }

    bool xattrs_ = false;
};

TEST_P(Copy, TwoPathsAreNeeded) {
    for (const Args& args : {Args{}, Args{"C:\\SRC"}}) {
        Result r = copy(args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, errors("must supply two pathnames\n" + usagetext()));
        EXPECT_EQ(r.status, 1);
    }
}

// A tree copied into itself, or one that holds the other, is refused
// before anything is made, also where the two paths reach one folder
// through different drive letters (E: is the folder of C:, F: that of
// C:\SRC); siblings whose names begin alike are disjoint.
TEST_P(Copy, TreesMustBeDisjoint) {
    write("c/SRC/A", "a");
    mkdir("c/SRC/SUB");
    Options o = opts();
    o.env.push_back({"RAMIX_DRIVES", "C=" + path("c") + ";E=" + path("c") + ";F=" + path("c/SRC")});
    const struct {
        const char* from;
        const char* to;
        const char* shown;
    } cases[] = {
        {"C:\\SRC", "C:\\SRC\\SUB", "C:\\SRC\\, C:\\SRC\\SUB\\"},
        {"C:\\SRC", "C:\\SRC\\NEW", "C:\\SRC\\, C:\\SRC\\NEW\\"},
        {"C:\\SRC\\SUB", "C:\\SRC", "C:\\SRC\\SUB\\, C:\\SRC\\"},
        {"C:\\SRC", "c:\\src", "C:\\SRC\\, C:\\SRC\\"},
        {"C:\\", "C:\\SRC", "C:\\, C:\\SRC\\"},
        {"C:\\SRC", "E:\\SRC\\NEW", "C:\\SRC\\, E:\\SRC\\NEW\\"},
        {"C:\\SRC", "E:\\SRC", "C:\\SRC\\, E:\\SRC\\"},
        {"E:\\SRC\\SUB", "C:\\SRC", "E:\\SRC\\SUB\\, C:\\SRC\\"},
        {"C:\\SRC", "F:\\NEW", "C:\\SRC\\, F:\\NEW\\"},
        {"F:\\SUB", "C:\\SRC\\SUB\\NEW", "F:\\SUB\\, C:\\SRC\\SUB\\NEW\\"},
        {"C:\\SRC\\SUB", "F:\\", "C:\\SRC\\SUB\\, F:\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to);
        Result r = copy({c.from, c.to}, o);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, errors("ramix: Trees are not disjoint: " + std::string(c.shown) + "\n\n"));
        EXPECT_EQ(r.status, 1);
    }
    EXPECT_FALSE(exists("c/SRC/NEW"));
    EXPECT_FALSE(exists("c/SRC/SUB/A"));
    EXPECT_FALSE(exists("c/SRC/SUB/NEW"));

    Result r = copy({"C:\\SRC", "C:\\SRCX"});
    EXPECT_EQ(r.out, joined({"Creating directory: C:\\SRCX", "Copying C:\\SRC\\A to C:\\SRCX\\A",
                             "Creating directory: C:\\SRCX\\SUB"}));
    EXPECT_EQ(r.err, errors());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(content("c/SRCX/A"), "a");
}

// Each directory is made before its files are copied and its
// subdirectories visited (in the reverse of their name order).
TEST_P(Copy, MakesTheMissingDestinationAndItsDirectories) {
    write("c/SRC/A", "a");
    write("c/SRC/B", "b");
    write("c/SRC/ONE/C", "c");
    mkdir("c/SRC/TWO/EMPTY");
    Result r = copy({"C:\\SRC", "D:\\NEW"});
    EXPECT_EQ(r.out, joined({"Creating directory: D:\\NEW", "Copying C:\\SRC\\A to D:\\NEW\\A",
                             "Copying C:\\SRC\\B to D:\\NEW\\B", "Creating directory: D:\\NEW\\TWO",
                             "Creating directory: D:\\NEW\\TWO\\EMPTY", "Creating directory: D:\\NEW\\ONE",
                             "Copying C:\\SRC\\ONE\\C to D:\\NEW\\ONE\\C"}));
    EXPECT_EQ(r.err, errors());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(content("d/NEW/ONE/C"), "c");
    EXPECT_TRUE(fs::is_directory(path("d/NEW/TWO/EMPTY")));

    // Its parent missing too: that isn't access denied, and ends the run.
    r = copy({"C:\\SRC", "D:\\NO\\NEW"});
    EXPECT_EQ(r.out, "Creating directory: D:\\NO\\NEW\n");
    EXPECT_EQ(r.err, errors("ramix: Could not create directory: D:\\NO\\NEW (path not found)\n\n"));
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(exists("d/NO"));

    // Under /QUIET the same is done without a word.
    r = copy({"C:\\SRC", "D:\\QUIET", "/QUIET"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, errors());
    EXPECT_EQ(content("d/QUIET/ONE/C"), "c");
}

TEST_P(Copy, ADriveRootIsNotMade) {
    write("c/SRC/A", "a");
    mkdir("c/SRC/SUB");
    Result r = copy({"C:\\SRC", "D:\\"});
    EXPECT_EQ(r.out, joined({"Copying C:\\SRC\\A to D:\\A", "Creating directory: D:\\SUB"}));
    EXPECT_EQ(r.err, errors());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(content("d/A"), "a");
}

// A destination that names a file is taken for a directory that exists:
// the first file copied into it can't be made there.
TEST_P(Copy, ADestinationThatNamesAFile) {
    write("c/SRC/A", "a");
    write("d/FILE", "keep");
    Result r = copy({"C:\\SRC", "D:\\FILE"});
    EXPECT_EQ(r.out, "Copying C:\\SRC\\A to D:\\FILE\\A\n");
    EXPECT_EQ(r.err, errors("ramix: could not open destination file: D:\\FILE\\A (path not found)\n"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(content("d/FILE"), "keep");
}

TEST_P(Copy, ANarrowerWildcardStillMakesEveryDirectory) {
    write("c/SRC/MAIN.C", "main");
    write("c/SRC/NOTES.TXT", "notes");
    write("c/SRC/LIB/UTIL.C", "util");
    write("c/SRC/DOC/README", "doc");
    Result r = copy({"C:\\SRC\\*.C", "D:\\NEW"});
    EXPECT_EQ(r.out, joined({"Creating directory: D:\\NEW", "Copying C:\\SRC\\MAIN.C to D:\\NEW\\MAIN.C",
                             "Creating directory: D:\\NEW\\LIB", "Copying C:\\SRC\\LIB\\UTIL.C to D:\\NEW\\LIB\\UTIL.C",
                             "Creating directory: D:\\NEW\\DOC"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(fs::is_directory(path("d/NEW/DOC")));
    EXPECT_FALSE(exists("d/NEW/NOTES.TXT"));
    EXPECT_FALSE(exists("d/NEW/DOC/README"));
}

// Copies of every size around the 65,535 bytes of one read are the
// source's bytes, with its date and time (to the two seconds a stamp
// holds) and its attributes: read-only, hidden, archive.
TEST_P(Copy, CopiesAreTheSourcesBytesStampsAndAttributes) {
    const std::time_t when = utc(1994, 7, 1, 13, 14, 15);
    const std::size_t sizes[] = {0, 1, 65535, 65536, 1048577};
    for (std::size_t size : sizes) write("c/SRC/S" + std::to_string(size), pattern(size), when);
    write("c/SRC/RO", "read-only", when);
    chmod("c/SRC/RO", 0444);
    if (xattrs_) {
        write("c/SRC/HIDDEN", "hidden", when);
        ASSERT_TRUE(dosattrib("c/SRC/HIDDEN", "0x22"));
        write("c/SRC/BACKEDUP", "archive bit clear", when);
        ASSERT_TRUE(dosattrib("c/SRC/BACKEDUP", testsupport::samba_dosattrib(0x00)));
    }
    Result r = copy({"C:\\SRC", "D:\\DST", "/H", "/QUIET"});
    EXPECT_EQ(r.err, errors());
    EXPECT_EQ(r.status, 0);
    for (std::size_t size : sizes) {
        std::string name = "S" + std::to_string(size);
        SCOPED_TRACE(name);
        EXPECT_TRUE(content("d/DST/" + name) == pattern(size)) << "the copy differs";
        EXPECT_EQ(mtime("d/DST/" + name), when - 1);
        EXPECT_FALSE(readonly("d/DST/" + name));
        EXPECT_EQ(dosbits("d/DST/" + name), 0x20u);
    }
    EXPECT_TRUE(readonly("d/DST/RO"));
    EXPECT_EQ(content("d/DST/RO"), "read-only");
    if (xattrs_) {
        EXPECT_EQ(dosbits("d/DST/HIDDEN"), 0x22u);
        EXPECT_EQ(dosbits("d/DST/BACKEDUP"), 0x00u);
    }

    // A read-only copy isn't replaced, /O or not: the file is left undone.
    r = copy({"C:\\SRC\\R*", "D:\\DST", "/O"});
    EXPECT_EQ(r.out, "File is read-only: D:\\DST\\RO\n");
    EXPECT_EQ(r.status, 2);
}

// /O replaces a normal file but never a read-only one; without it an
// existing file is left, read-only or not.
TEST_P(Copy, OverwriteReplacesOnlyWhatMayBeReplaced) {
    write("c/SRC/NORMAL", "new");
    write("c/SRC/RO", "new");
    write("d/DST/NORMAL", "old");
    write("d/DST/RO", "old");
    chmod("d/DST/RO", 0444);
    Result r = copy({"C:\\SRC", "D:\\DST"});
    EXPECT_EQ(r.out, joined({"File already exists: D:\\DST\\NORMAL", "File already exists: D:\\DST\\RO"}));
    EXPECT_EQ(content("d/DST/NORMAL"), "old");
    r = copy({"C:\\SRC", "D:\\DST", "/O"});
    EXPECT_EQ(r.out, joined({"Copying C:\\SRC\\NORMAL to D:\\DST\\NORMAL", "File is read-only: D:\\DST\\RO"}));
    EXPECT_EQ(r.err, errors());
    EXPECT_EQ(r.status, 2);  // RO was not replaced
    EXPECT_EQ(content("d/DST/NORMAL"), "new");
    EXPECT_EQ(content("d/DST/RO"), "old");
}

// /DATE copies a file only when it is later than its copy, to the two
// seconds of a stamp, minutes and all; it overwrites without /O, never a
// read-only copy, and copies a file that has no copy yet.
TEST_P(Copy, DateCopiesOnlyLaterFiles) {
    const struct {
        const char* name;
        std::time_t source;
        std::time_t dest;  // 0: no copy
        bool readonly;
        bool copied;
    } cases[] = {
        {"A_EQUAL", utc(2000, 5, 5, 10, 0, 30), utc(2000, 5, 5, 10, 0, 30), false, false},
        {"B_SAMEUNIT", utc(2000, 5, 5, 10, 0, 31), utc(2000, 5, 5, 10, 0, 30), false, false},
        {"C_MINUTES", utc(2000, 5, 5, 10, 59, 58), utc(2000, 5, 5, 10, 0, 30), false, true},
        {"D_OLDER", utc(2001, 1, 1, 0, 0, 0), utc(2000, 12, 31, 23, 59, 58), false, true},
        {"E_NEWER", utc(2000, 5, 5, 10, 0, 30), utc(2000, 5, 5, 10, 0, 32), false, false},
        {"F_READONLY", utc(2001, 1, 1, 0, 0, 0), utc(2000, 1, 1, 0, 0, 0), true, false},
        {"G_MISSING", utc(1990, 1, 1, 0, 0, 0), 0, false, true},
    };
    for (const auto& c : cases) {
        write(std::string("c/SRC/") + c.name, "new", c.source);
        if (c.dest == 0) continue;
        write(std::string("d/DST/") + c.name, "old", c.dest);
        if (c.readonly) chmod(std::string("d/DST/") + c.name, 0444);
    }
    Result r = copy({"C:\\SRC", "D:\\DST", "/DATE"});
    EXPECT_EQ(r.out, joined({"Copying C:\\SRC\\C_MINUTES to D:\\DST\\C_MINUTES",
                             "Copying C:\\SRC\\D_OLDER to D:\\DST\\D_OLDER", "File is read-only: D:\\DST\\F_READONLY",
                             "Copying C:\\SRC\\G_MISSING to D:\\DST\\G_MISSING"}));
    EXPECT_EQ(r.err, errors());
    EXPECT_EQ(r.status, 2);  // F_READONLY was not replaced
    for (const auto& c : cases) EXPECT_EQ(content(std::string("d/DST/") + c.name), c.copied ? "new" : "old") << c.name;
}

// /U copies only files with the archive bit, clears it on the source in
// the first step, also where the file is then not copied, and gives the
// copy the cleared bits; a second run finds nothing to copy until a file
// changes.
TEST_P(Copy, UpdateCopiesFilesWithTheArchiveBit) {
    if (!xattrs_) GTEST_SKIP() << "the file system refuses user extended attributes";
    write("c/SRC/CHANGED", "one");
    write("c/SRC/DONE", "done");
    ASSERT_TRUE(dosattrib("c/SRC/DONE", testsupport::samba_dosattrib(0x00)));
    write("c/SRC/KEPT", "kept");
    Result r = copy({"C:\\SRC", "D:\\DST", "/U"});
    EXPECT_EQ(r.out, joined({"Creating directory: D:\\DST", "Copying C:\\SRC\\CHANGED to D:\\DST\\CHANGED",
                             "Copying C:\\SRC\\KEPT to D:\\DST\\KEPT"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(exists("d/DST/DONE"));
    for (const char* rel : {"c/SRC/CHANGED", "c/SRC/KEPT", "d/DST/CHANGED", "d/DST/KEPT"}) EXPECT_EQ(dosbits(rel), 0u) << rel;

    r = copy({"C:\\SRC", "D:\\DST", "/U", "/O"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);

    write("c/SRC/CHANGED", "two, longer");
    r = copy({"C:\\SRC", "D:\\DST", "/U", "/O"});
    EXPECT_EQ(r.out, "Copying C:\\SRC\\CHANGED to D:\\DST\\CHANGED\n");
    EXPECT_EQ(content("d/DST/CHANGED"), "two, longer");
    EXPECT_EQ(dosbits("c/SRC/CHANGED"), 0u);
}

// The archive bit goes only once the copy is complete: a file not copied
// keeps it, declined, already there (without /O), read-only there, not
// newer, so that a later /U run still finds it.
TEST_P(Copy, UpdateKeepsTheBitOfAFileNotCopied) {
    if (!xattrs_) GTEST_SKIP() << "the file system refuses user extended attributes";
    const struct {
        const char* what;
        Args args;
        std::string input;
        bool readonly;
        std::time_t dest;
        const char* out;
    } cases[] = {
        {"declined", {"/Q"}, "n\n", false, 0, "Copy file C:\\SRC\\F? (Y/N/A/Q): NO\n"},
        {"already there", {}, "", false, utc(2000, 1, 1, 0, 0, 0), "File already exists: D:\\DST\\F\n"},
        {"read-only there", {"/O"}, "", true, utc(2000, 1, 1, 0, 0, 0), "File is read-only: D:\\DST\\F\n"},
        {"not newer", {"/DATE"}, "", false, utc(2030, 1, 1, 0, 0, 0), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(path("d/DST"));
        write("c/SRC/F", "new", utc(2010, 1, 1, 0, 0, 0));
        ::removexattr(path("c/SRC/F").c_str(), "user.DOSATTRIB");
        if (c.dest != 0) {
            write("d/DST/F", "old", c.dest);
            if (c.readonly) chmod("d/DST/F", 0444);
        } else {
            mkdir("d/DST");
        }
        Args args{"C:\\SRC", "D:\\DST", "/U"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Options o = opts();
        o.input = c.input;
        Result r = copy(args, o);
        EXPECT_EQ(r.out, c.out);
        // Only the read-only copy is left undone; the rest is what the
        // switches or the answer asked for.
        EXPECT_EQ(r.status, c.readonly ? 2 : 0);
        EXPECT_EQ(dosbits("c/SRC/F"), 0x20u);
        if (c.dest != 0) {
            EXPECT_EQ(content("d/DST/F"), "old");
        }
        if (c.readonly) chmod("d/DST/F", 0644);
    }
}

// A hidden file, and a directory, of a source file's name aren't seen by
// the existence test; replacing them is refused with access denied. The
// OS/2 build says so and goes on with the next file, the DOS build ends.
// Either way the source keeps its archive bit under /U, as it wasn't
// copied.
TEST_P(Copy, AccessDeniedAtTheDestination) {
    write("c/SRC/AHIDDEN", "new");
    write("c/SRC/BDIR", "new");
    write("c/SRC/CNEXT", "new");
    mkdir("d/DST/BDIR");
    write("d/DST/AHIDDEN", "old");
    Args args{"C:\\SRC", "D:\\DST"};
    if (xattrs_) {
        ASSERT_TRUE(dosattrib("d/DST/AHIDDEN", "0x22"));
        args.push_back("/U");
    } else {
        fs::remove(path("d/DST/AHIDDEN"));
        fs::remove(path("c/SRC/AHIDDEN"));
    }
    Result r = copy(args);
    std::string hidden = xattrs_ ? "Copying C:\\SRC\\AHIDDEN to D:\\DST\\AHIDDEN\n" : "";
    if (build() == "ramix-os2") {
        EXPECT_EQ(r.out, hidden + "Copying C:\\SRC\\BDIR to D:\\DST\\BDIR\nCopying C:\\SRC\\CNEXT to D:\\DST\\CNEXT\n");
        std::string hiddendenied = "ramix: access to output file D:\\DST\\AHIDDEN denied (hidden or system)\n";
        EXPECT_EQ(r.err, errors((xattrs_ ? hiddendenied : "") +
                                "ramix: access to output file D:\\DST\\BDIR denied (exists as a directory)\n"));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(content("d/DST/CNEXT"), "new");
    } else {
        std::string first = xattrs_ ? "AHIDDEN" : "BDIR";
        std::string why = xattrs_ ? " (hidden or system)" : " (exists as a directory)";
        EXPECT_EQ(r.out, "Copying C:\\SRC\\" + first + " to D:\\DST\\" + first + "\n");
        EXPECT_EQ(r.err, errors("ramix: could not open destination file: D:\\DST\\" + first + why + "\n"));
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(exists("d/DST/CNEXT"));
    }
    EXPECT_TRUE(fs::is_directory(path("d/DST/BDIR")));
    if (xattrs_) {
        EXPECT_EQ(content("d/DST/AHIDDEN"), "old");
        EXPECT_EQ(dosbits("c/SRC/AHIDDEN"), 0x20u);
        EXPECT_EQ(dosbits("c/SRC/BDIR"), 0x20u);
    }
}

// A hidden directory at the destination isn't seen either: making it is
// refused with access denied, which passes without a word, and the walk
// goes on into it.
TEST_P(Copy, AHiddenDirectoryAtTheDestinationIsUsed) {
    if (!xattrs_) GTEST_SKIP() << "the file system refuses user extended attributes";
    write("c/SRC/SUB/F", "f");
    mkdir("d/DST/SUB");
    ASSERT_TRUE(dosattrib("d/DST/SUB", "0x12"));
    Result r = copy({"C:\\SRC", "D:\\DST"});
    EXPECT_EQ(r.out, joined({"Creating directory: D:\\DST\\SUB", "Copying C:\\SRC\\SUB\\F to D:\\DST\\SUB\\F"}));
    EXPECT_EQ(r.err, errors());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(content("d/DST/SUB/F"), "f");
}

// A directory the host refuses to make is no hidden one that is there
// already: the run ends as for a missing parent. Run as an unprivileged
// user, from a copy of the program that user can reach, since root may
// write anywhere.
TEST_P(Copy, ARefusedDirectoryIsReported) {
    mkdir("c/EMPTY1");
    mkdir("c/DSTRO");
    chmod("c/DSTRO", 0555);
    Options o = opts();
    if (::geteuid() == 0) {
        o.uid = 65534;
        o.exe = path("bin/" + build());
        mkdir("bin");
        fs::copy_file(binpath(build()), o.exe);
        ::chmod(path("").c_str(), 0755);
    } else if (::access(path("c/DSTRO").c_str(), W_OK) == 0) {
        GTEST_SKIP() << "this user may write where the mode says no";
    }
    Result r = copy({"C:\\EMPTY1", "C:\\DSTRO\\X"}, o);
    EXPECT_EQ(r.out, "Creating directory: C:\\DSTRO\\X\n");
    EXPECT_EQ(r.err, errors("ramix: Could not create directory: C:\\DSTRO\\X (Permission denied)\n\n"));
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(exists("c/DSTRO/X"));

    // A hidden file of that name isn't seen by the existence test either,
    // and is no directory to copy into.
    if (!xattrs_) return;
    write("d/HIDDEN", "keep");
    ASSERT_TRUE(dosattrib("d/HIDDEN", "0x22"));
    r = copy({"C:\\EMPTY1", "D:\\HIDDEN"});
    EXPECT_EQ(r.err, errors("ramix: Could not create directory: D:\\HIDDEN (exists as a file)\n\n"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(content("d/HIDDEN"), "keep");
}

// /Q asks with the source's path: Y copies, N doesn't, A copies this and
// every later file without asking, Q ends the run.
TEST_P(Copy, QueryNamesTheSource) {
    write("c/SRC/A", "a");
    write("c/SRC/B", "b");
    write("c/SRC/C", "c");
    const struct {
        std::string input;
        std::vector<std::string> out;
        int status;
        const char* copied;
    } cases[] = {
        {"yny", {"Copy file C:\\SRC\\A? (Y/N/A/Q): YES", "Copying C:\\SRC\\A to D:\\DST\\A",
                 "Copy file C:\\SRC\\B? (Y/N/A/Q): NO", "Copy file C:\\SRC\\C? (Y/N/A/Q): YES",
                 "Copying C:\\SRC\\C to D:\\DST\\C"}, 0, "AC"},
        {"x\na", {"Copy file C:\\SRC\\A? (Y/N/A/Q): ALL", "Copying C:\\SRC\\A to D:\\DST\\A",
                  "Copying C:\\SRC\\B to D:\\DST\\B", "Copying C:\\SRC\\C to D:\\DST\\C"}, 0, "ABC"},
        {"n\nq", {"Copy file C:\\SRC\\A? (Y/N/A/Q): NO", "Copy file C:\\SRC\\B? (Y/N/A/Q): QUIT"}, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        fs::remove_all(path("d/DST"));
        mkdir("d/DST");
        Options o = opts();
        o.input = c.input;
        Result r = copy({"C:\\SRC", "D:\\DST", "/Q"}, o);
        EXPECT_EQ(r.out, joined(c.out));
        EXPECT_EQ(r.err, errors(c.status != 0 ? "ramix: exit\n" : ""));
        EXPECT_EQ(r.status, c.status);
        for (const char* name : {"A", "B", "C"})
            EXPECT_EQ(exists(std::string("d/DST/") + name), std::string(c.copied).find(name[0]) != std::string::npos)
                << name;
    }
}

// A source another program holds open for writing can't be opened under
// deny-write sharing: the sharing violation is no access denied, and ends
// the run in both builds.
TEST_P(Copy, ASourceHeldOpenForWriting) {
    write("c/SRC/A", "being written");
    write("c/SRC/B", "b");
    int writer = ::open(path("c/SRC/A").c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    Result r = copy({"C:\\SRC", "D:\\DST"});
    ::close(writer);
    EXPECT_EQ(r.out, joined({"Creating directory: D:\\DST", "Copying C:\\SRC\\A to D:\\DST\\A"}));
    EXPECT_EQ(r.err, errors("ramix: could not open source file: C:\\SRC\\A (sharing violation)\n"));
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(exists("d/DST/A"));
    EXPECT_EQ(content("c/SRC/A"), "being written");
}

// Where the host refuses a lease (a file of another owner, for a user
// without the privilege), nothing can be told and the open goes on.
TEST_P(Copy, WhereLeasesAreRefusedTheOpenGoesOn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the copy as another user";
    write("c/SRC/A", "being written");
    ::chmod(path("").c_str(), 0755);
    chmod("d", 0777);
    int writer = ::open(path("c/SRC/A").c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    Options o = opts();
    o.uid = 65534;
    Result r = copy({"C:\\SRC", "D:\\DST", "/QUIET"}, o);
    ::close(writer);
    EXPECT_EQ(r.err, errors());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(content("d/DST/A"), "being written");
}

// A destination disk that fills up: the short write ends the run, and no
// partial copy is left looking whole.
TEST_P(Copy, AFullDiskLeavesNoPartialCopy) {
    write("c/SRC/BIG", pattern(2 << 20));
    std::string why;
    if (!testsupport::mount_tmpfs(path("d"), "1m", why)) GTEST_SKIP() << "can't mount a tmpfs: " << why;
    Result r = copy({"C:\\SRC", "D:\\"});
    bool left = exists("d/BIG");
    testsupport::unmount(path("d"));
    EXPECT_EQ(r.out, "Copying C:\\SRC\\BIG to D:\\BIG\n");
    EXPECT_EQ(r.err, errors("ramix: could not write destination file: D:\\BIG (No space left on device)\n"));
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(left) << "a partial copy was left";
}

// Nothing reaches outside the destination tree: not through a
// subdirectory that is a link to a folder outside, nor through one
// swapped for such a link while the question waits (the copy holds the
// real directory and follows it where it went).
TEST_P(Copy, NothingIsWrittenOutsideTheDestinationTree) {
    write("c/SRC/SUB/F", "f");
    mkdir("outside");
    mkdir("d/DST");
    symlink(path("outside"), "d/DST/SUB");
    Result r = copy({"C:\\SRC", "D:\\DST"});
    EXPECT_EQ(r.out, "Creating directory: D:\\DST\\SUB\n");
    EXPECT_EQ(r.err, errors("ramix: Could not create directory: D:\\DST\\SUB (hidden or system)\n\n"));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(fs::is_empty(path("outside")));
    EXPECT_TRUE(fs::is_symlink(path("d/DST/SUB")));

    fs::remove(path("d/DST/SUB"));
    mkdir("d/DST/SUB");
    Options o = opts();
    o.inputafter = "Copy file C:\\SRC\\SUB\\F? (Y/N/A/Q): ";
    o.input = "y\n";
    o.whenshown = [this](int) {
        ASSERT_EQ(std::rename(path("d/DST/SUB").c_str(), path("d/DST/REAL").c_str()), 0);
        symlink(path("outside"), "d/DST/SUB");
    };
    r = copy({"C:\\SRC", "D:\\DST", "/Q"}, o);
    EXPECT_EQ(r.out, joined({"Copy file C:\\SRC\\SUB\\F? (Y/N/A/Q): YES", "Copying C:\\SRC\\SUB\\F to D:\\DST\\SUB\\F"}));
    EXPECT_EQ(r.err, errors(""));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(fs::is_empty(path("outside")));
    EXPECT_EQ(content("d/DST/REAL/F"), "f");
}

// A destination path that would pass 63 characters is said so with the
// source's path and left out, directory or file; nothing is cut short,
// and the walk goes on.
TEST_P(Copy, DestinationsTooLongAreLeftOut) {
    const std::string deep(40, 'L');
    write("c/S/" + deep + "/F", "f");
    write("c/S/A", "a");
    write("c/S/Z", "z");
    const std::string dest = "D:\\" + std::string(20, 'D');  // 23 characters
    Result r = copy({"C:\\S", dest, "/QUIET"});
    const std::string tail = "ramix: left out, its destination would be longer than 63 characters: ";
    EXPECT_EQ(r.err, errors(tail + "C:\\S\\" + deep + "\\\n" + tail + "C:\\S\\" + deep + "\\F\n" +
                            "ramix: passed over 2 destinations beyond 63 characters\n"));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(content("d/" + std::string(20, 'D') + "/A"), "a");
    EXPECT_EQ(content("d/" + std::string(20, 'D') + "/Z"), "z");
    EXPECT_FALSE(exists("d/" + std::string(20, 'D') + "/" + deep));
}

// At the edge: a destination of 63 characters fits in a path buffer with
// its terminating NUL, one of 64 does not. A file and a directory (whose
// destination is counted with its closing backslash) of each length: up
// to 63 they are made whole; at 64 each is said to be left out, never
// made, and the run ends with status 2.
TEST_P(Copy, DestinationsOf63CharactersFitAndOf64AreLeftOut) {
    const std::string top(40, 'D');
    const std::string dest = "D:\\" + top + "\\";  // 44 characters
    const std::string tail = "ramix: left out, its destination would be longer than 63 characters: ";
    for (std::size_t length : {62, 63, 64}) {
        SCOPED_TRACE(length);
        const std::string file(length - dest.size(), 'F');
        const std::string dir(length - dest.size() - 1, 'S');
        ASSERT_EQ((dest + file).size(), length);
        ASSERT_EQ((dest + dir + "\\").size(), length);
        fs::remove_all(path("c/S"));
        fs::remove_all(path("d/" + top));
        write("c/S/" + file, "f");
        mkdir("c/S/" + dir);

        Result r = copy({"C:\\S", "D:\\" + top});
        if (length < 64) {
            EXPECT_EQ(r.out, joined({"Creating directory: D:\\" + top, "Copying C:\\S\\" + file + " to " + dest + file,
                                     "Creating directory: " + dest + dir}));
            EXPECT_EQ(r.err, errors());
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(below("d/" + top), (std::vector<std::string>{file, dir + "/"}));
            EXPECT_EQ(content("d/" + top + "/" + file), "f");
        } else {
            EXPECT_EQ(r.out, joined({"Creating directory: D:\\" + top}));
            EXPECT_EQ(r.err, errors(tail + "C:\\S\\" + file + "\n" + tail + "C:\\S\\" + dir + "\\\n" +
                                    "ramix: passed over 2 destinations beyond 63 characters\n"));
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(below("d/" + top), std::vector<std::string>{});
        }
    }
}

// The same folder under two drive letters: the file the copy reads is not
// emptied to be written, since the trees are one.
TEST_P(Copy, AFileIsNeverCopiedOntoItself) {
    write("c/SRC/A", "precious");
    Options o = opts();
    o.env.push_back({"RAMIX_DRIVES", "C=" + path("c") + ";D=" + path("c")});
    Result r = copy({"C:\\SRC", "D:\\SRC", "/O"}, o);
    EXPECT_EQ(r.err, errors("ramix: Trees are not disjoint: C:\\SRC\\, D:\\SRC\\\n\n"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(content("c/SRC/A"), "precious");
}

// With /V the copies are made the same way; each reaches stable storage
// before its close reports success.
TEST_P(Copy, VerifyOn) {
    write("c/SRC/A", pattern(100000));
    Result r = copy({"C:\\SRC", "D:\\DST", "/V", "/QUIET"});
    EXPECT_EQ(r.err, errors());
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(content("d/DST/A") == pattern(100000));
}

// ---- Copies ended half way ---------------------------------------------------
//
// The runs below stop the program half way through a large file, at the
// first read of it after a quarter has been written, which waits for the
// test, so that the moment lands mid-copy on any machine however busy; and
// then end it or change its source.

constexpr std::size_t kLarge = 64u << 20;
constexpr std::uint64_t kHalfway = kLarge / 4;

// The large file's bytes, made once.
const std::string& large() {
    static const std::string data = pattern(kLarge);
    return data;
}

class CopyEnded : public Copy {
protected:
    void SetUp() override {
        Copy::SetUp();
        if (!xattrs_) GTEST_SKIP() << "the file system refuses user extended attributes";
        write("c/SRC/A.TXT", "a");
        write("c/SRC/BIG.DAT", large(), utc(2001, 2, 3, 4, 5, 6));
        write("c/SRC/C.TXT", "c");
        mkdir("d/DST");
    }
    // The source's files have all their archive bit.
    void backedupnone() const {
        for (const char* rel : {"c/SRC/A.TXT", "c/SRC/BIG.DAT", "c/SRC/C.TXT"})
            ::removexattr(path(rel).c_str(), "user.DOSATTRIB");
    }
    // What the destination directory holds, in name order.
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(path("d/DST"))) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    // The copy of the large file is whole.
    bool whole() const { return exists("d/DST/BIG.DAT") && content("d/DST/BIG.DAT") == large(); }
    // Runs the copy, and once it is half way through the large file, calls
    // then with its process id while it is stopped there (the harness lets
    // it go on after); at is where it was stopped.
    Result halfway(const Args& args, std::function<void(int)> then, std::uint64_t& at) const {
        Options o = opts();
        o.writtenbytes = kHalfway;
        o.heldfile = path("c/SRC/BIG.DAT");
        o.whenwritten = [&](int pid) {
            at = byteswritten(pid);
            then(pid);
        };
        return copy(args, o);
    }
};

// However the run is ended half way through a large file (killed, asked
// to end, hung up, two Ctrl-Breaks), the file's name holds its old copy
// or nothing, never part of the new one; the source keeps its archive bit;
// what was listed before reaches standard output; and a /U or /DATE run
// afterwards copies the file whole.
TEST_P(CopyEnded, AnEndedCopyLeavesNoPartialFileAndIsCopiedAgain) {
    const struct {
        const char* what;
        std::vector<int> signals;  // in turn, each once the one before was taken
        int status;
    } cases[] = {
        {"SIGKILL", {SIGKILL}, 128 + SIGKILL},
        {"SIGTERM", {SIGTERM}, 1},
        {"SIGHUP", {SIGHUP}, 1},
        {"two Ctrl-Breaks", {SIGINT, SIGINT}, 1},
    };
    const std::string big = "Copying C:\\SRC\\BIG.DAT to D:\\DST\\BIG.DAT\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto end = [&](int pid) {
            const std::string dir = testsupport::proc_dir(pid);
            for (std::size_t i = 0; i < c.signals.size(); ++i) {
                if (i > 0) {
                    ::kill(pid, SIGCONT);
                    testsupport::wait_until([&] { return !testsupport::signal_pending(dir, c.signals[i - 1]); });
                }
                ::kill(pid, c.signals[i]);
            }
        };
        auto check = [&](const Result& r, std::uint64_t at, const std::string& listed) {
            EXPECT_GE(at, kHalfway);
            EXPECT_LT(at, kLarge) << "stopped too late to be half way";
            EXPECT_EQ(r.status, c.status);
            if (c.status == 1) {
                EXPECT_EQ(r.out, listed);
                EXPECT_EQ(r.err, errors("ramix: interrupted via Ctrl-Break\n"));
            }
            EXPECT_EQ(dosbits("c/SRC/BIG.DAT"), 0x20u);
        };
        fs::remove_all(path("d/DST"));
        mkdir("d/DST");
        backedupnone();

        // Over an older copy, with /U /O: the older copy stays.
        write("d/DST/BIG.DAT", "an older copy", utc(1999, 1, 1));
        std::uint64_t at = 0;
        Result r = halfway({"C:\\SRC", "D:\\DST", "/U", "/O"}, end, at);
        check(r, at, "Copying C:\\SRC\\A.TXT to D:\\DST\\A.TXT\n" + big);
        EXPECT_EQ(content("d/DST/BIG.DAT"), "an older copy");
        EXPECT_EQ(listing(), (std::vector<std::string>{"A.TXT", "BIG.DAT"}));
        r = copy({"C:\\SRC", "D:\\DST", "/U", "/O", "/QUIET"});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(whole()) << "the /U rerun did not copy the file whole";
        EXPECT_EQ(dosbits("c/SRC/BIG.DAT"), 0u);

        // Where there was none, with /DATE: no file of that name is left.
        fs::remove(path("d/DST/BIG.DAT"));
        ::removexattr(path("c/SRC/BIG.DAT").c_str(), "user.DOSATTRIB");
        r = halfway({"C:\\SRC", "D:\\DST", "/DATE"}, end, at);
        check(r, at, big);
        EXPECT_EQ(listing(), (std::vector<std::string>{"A.TXT", "C.TXT"}));
        r = copy({"C:\\SRC", "D:\\DST", "/DATE", "/QUIET"});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(whole()) << "the /DATE rerun did not copy the file whole";
    }
}

// A source that another program changes while it is copied, cut short or
// written over in place, is said so; its copy is dropped (an older copy
// stays), it keeps its archive bit and the run goes on.
TEST_P(CopyEnded, ASourceChangedWhileCopiedIsReported) {
    const struct {
        const char* what;
        std::function<void(const std::string&)> change;
    } cases[] = {
        {"cut short", [](const std::string& file) { ASSERT_EQ(::truncate(file.c_str(), kLarge / 2), 0); }},
        {"written over",
         [](const std::string& file) {
             int fd = ::open(file.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::pwrite(fd, "XY", 2, 0), 2);
             ::close(fd);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write("c/SRC/BIG.DAT", large());
        write("d/DST/BIG.DAT", "an older copy");
        backedupnone();
        std::uint64_t at = 0;
        Result r = halfway({"C:\\SRC", "D:\\DST", "/U", "/O"}, [&](int) { c.change(path("c/SRC/BIG.DAT")); }, at);
        EXPECT_LT(at, kLarge) << "stopped too late to be half way";
        EXPECT_EQ(r.out, joined({"Copying C:\\SRC\\A.TXT to D:\\DST\\A.TXT", "Copying C:\\SRC\\BIG.DAT to D:\\DST\\BIG.DAT",
                                 "Copying C:\\SRC\\C.TXT to D:\\DST\\C.TXT"}));
        EXPECT_EQ(r.err, errors("ramix: source changed while copied: C:\\SRC\\BIG.DAT\n"));
        // The run goes to the end, one file left undone.
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(content("d/DST/BIG.DAT"), "an older copy");
        EXPECT_EQ(content("d/DST/C.TXT"), "c");
        EXPECT_EQ(listing(), (std::vector<std::string>{"A.TXT", "BIG.DAT", "C.TXT"}));
        EXPECT_EQ(dosbits("c/SRC/BIG.DAT"), 0x20u);
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, Copy, ::testing::ValuesIn(kBuilds), buildname);
INSTANTIATE_TEST_SUITE_P(Builds, CopyEnded, ::testing::ValuesIn(kBuilds), buildname);

}  // namespace
}  // namespace cli
