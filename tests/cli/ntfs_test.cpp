// The systems' rules on NTFS through ntfs-3g, where the attributes are
// Windows' own word, against the same trees on the scratch tree's ext4:
// drive N: is either the NTFS volume or a folder of the scratch tree, and
// the same table runs on both. Drive C: is always the scratch tree.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "cli/harness.h"
#include "cli/ntfsvolume.h"
#include "platform/host/volume/dosattrib.h"
#include "platform/host/volume/volume.h"
#include "unit/support/test_data.h"

namespace cli {
namespace {

using Lines = std::vector<std::string>;
using testsupport::utc;

constexpr unsigned kRO = 0x01, kHid = 0x02, kSys = 0x04, kArc = 0x20;
const std::time_t kStamp = utc(2003, 4, 5, 6, 7, 8);

// The DOS bits a file of the scratch tree has, as its attribute record and
// permissions keep them: archive where the record doesn't hold it cleared
// (hex text without the archived mark counts as set).
unsigned ext4_bits(const std::string& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return ~0u;
    unsigned bits = (st.st_mode & S_IWUSR) ? 0 : kRO;
    char value[256];
    ssize_t n = ::lgetxattr(file.c_str(), host::kDosAttribName, value, sizeof value);
    host::DosAttrib stored = n > 0 ? host::read_dos_attrib(value, static_cast<std::size_t>(n)) : host::DosAttrib{};
    if (stored.bits < 0) return bits | (S_ISREG(st.st_mode) ? kArc : 0);
    bits |= static_cast<unsigned>(stored.bits) & (kHid | kSys | kArc);
    bool marked = ::lgetxattr(file.c_str(), host::kArchivedName, nullptr, 0) > 0;
    if (S_ISREG(st.st_mode) && stored.text && !marked) bits |= kArc;
    return bits;
}

// Whether a file holds any user.* attribute (none may be written on NTFS).
bool has_user_xattrs(const std::string& file) {
    char names[1024];
    ssize_t n = ::llistxattr(file.c_str(), names, sizeof names);
    for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(std::strlen(names + i)) + 1)
        if (std::string(names + i).rfind("user.", 0) == 0) return true;
    return false;
}

struct Kind {
    const char* name;
    bool ntfs;
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

const Kind kKinds[] = {{"ext4", false}, {"ntfs", true}};

class NtfsRules : public TempTree, public ::testing::WithParamInterface<std::tuple<std::string, Kind>> {
protected:
    void SetUp() override {
        TempTree::SetUp();
        mkdir("c");
        mkdir("n");
        if (!ntfs()) return;
        if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount an NTFS image";
        volume_ = std::make_unique<NtfsVolume>(path("ntfs.img"), path("n"));
        if (!volume_->ready()) GTEST_SKIP() << volume_->why();
    }
    void TearDown() override {
        volume_.reset();
        TempTree::TearDown();
    }
    const std::string& build() const { return std::get<0>(GetParam()); }
    bool ntfs() const { return std::get<1>(GetParam()).ntfs; }
    Result ramix(const Args& args, Options opt = {}) const {
        Options o = drives("CN");
        o.writtenbytes = opt.writtenbytes;
        o.whenwritten = opt.whenwritten;
        o.heldfile = opt.heldfile;
        return run(build(), args, o);
    }

    // Gives an entry of drive N: the DOS bits, as Windows or Samba would
    // have set them.
    void give(const std::string& rel, unsigned bits) {
        std::string p = path("n/" + rel);
        struct stat st {};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0) << rel;
        bool dir = S_ISDIR(st.st_mode);
        if (ntfs()) {
            ASSERT_TRUE(set_windows_word(p, bits | (dir ? 0x10u : 0u))) << rel;
            return;
        }
        char text[16];
        std::snprintf(text, sizeof text, "0x%x", bits & (kHid | kSys | kArc));
        if (bits & (kHid | kSys)) {
            ASSERT_TRUE(dosattrib("n/" + rel, text)) << rel;
        }
        if (bits & kRO) chmod("n/" + rel, dir ? 0555 : 0444);
    }
    // A file of drive N: holding its name, with a fixed stamp, and the bits.
    void nfile(const std::string& rel, unsigned bits) {
        write("n/" + rel, rel, kStamp);
        give(rel, bits);
    }
    void ndir(const std::string& rel, unsigned bits) {
        mkdir("n/" + rel);
        give(rel, bits);
    }
    // The DOS bits of an entry of drive N:.
    unsigned nbits(const std::string& rel) const {
        if (!ntfs()) return ext4_bits(path("n/" + rel));
        std::uint32_t word = windows_word(path("n/" + rel));
        return word == ~0u ? word : word & (kRO | kHid | kSys | kArc);
    }

    // A tree with an entry of each kind the rules treat apart.
    void protected_tree(const std::string& top) {
        ndir(top, 0);
        nfile(top + "/PLAIN.TXT", kArc);
        nfile(top + "/RO.TXT", kRO | kArc);
        nfile(top + "/HID.TXT", kHid | kArc);
        nfile(top + "/SYS.TXT", kSys | kArc);
        ndir(top + "/HIDDIR", kHid);
        nfile(top + "/HIDDIR/IN.TXT", kArc);
        ndir(top + "/SUB", 0);
        nfile(top + "/SUB/DEEP.TXT", kArc);
    }

    std::unique_ptr<NtfsVolume> volume_;
};

// Hidden and system entries, and what a hidden directory holds, are left
// out without /H; system files even with it. The totals' first lines are
// the volume's cluster size apart from ext4's, so only those are compared.
TEST_P(NtfsRules, ListingsLeaveOutHiddenAndSystemEntries) {
    protected_tree("SRC");
    struct Case {
        Args args;
        Lines out;
    } cases[] = {
        {{"N:\\SRC", "/A"}, {"N:\\SRC\\PLAIN.TXT", "N:\\SRC\\RO.TXT", "N:\\SRC\\SUB\\DEEP.TXT"}},
        {{"N:\\SRC", "/A", "/H"},
         {"N:\\SRC\\HID.TXT", "N:\\SRC\\PLAIN.TXT", "N:\\SRC\\RO.TXT", "N:\\SRC\\SUB\\DEEP.TXT",
          "N:\\SRC\\HIDDIR\\IN.TXT"}},
        {{"/T", "N:\\SRC"}, {"Tree N:\\SRC\\*.* contains 3 files in 2 directories,", "39 bytes (0K)"}},
        {{"/T", "N:\\SRC", "/H"}, {"Tree N:\\SRC\\*.* contains 5 files in 3 directories,", "67 bytes (0K)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        Result r = ramix(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        Lines got = lines(r.out);
        if (c.args[0] == "/T" && got.size() > c.out.size()) got.resize(c.out.size());
        EXPECT_EQ(got, c.out);
    }
    // The sizes and stamps /I shows come from the same entries.
    Result r = ramix({"N:\\SRC", "/A", "/H", "/I"});
    ASSERT_GE(lines(r.out).size(), 5u) << r.out;
    EXPECT_EQ(lines(r.out)[0], "N:\\SRC\\HID.TXT                                           11  04-05-2003 06:07");
}

// /D removes neither a read-only file nor hidden or system entries, nor
// the directories that hold them, and says so: status 2.
TEST_P(NtfsRules, DeleteKeepsProtectedEntries) {
    protected_tree("DEL");
    Result r = ramix({"/D", "N:\\DEL", "/YES"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out,
              "Deleting file: N:\\DEL\\PLAIN.TXT\n"
              "Deleting file: N:\\DEL\\RO.TXT\n"
              "Deleting file: N:\\DEL\\SUB\\DEEP.TXT\n"
              "Deleting directory: N:\\DEL\\SUB\n"
              "Deleting directory: N:\\DEL\n");
    EXPECT_NE(r.err.find("Could not delete file: N:\\DEL\\RO.TXT (read-only)\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Could not delete directory: N:\\DEL (not empty)\n"), std::string::npos) << r.err;
    EXPECT_EQ(below("n/DEL"), (Lines{"HID.TXT", "HIDDIR/", "HIDDIR/IN.TXT", "RO.TXT", "SYS.TXT"}));
    for (const char* kept : {"DEL/RO.TXT", "DEL/HID.TXT", "DEL/SYS.TXT"}) EXPECT_EQ(content("n/" + std::string(kept)), kept);
}

// A tree copied from the scratch tree to drive N: and back keeps every bit
// the copy carries, and the modification time; on NTFS each bit is where
// Windows reads it, and nothing is kept in user.* streams.
TEST_P(NtfsRules, CopyThereAndBackKeepsTheBits) {
    struct File {
        const char* name;
        unsigned bits;
    } files[] = {
        {"PLAIN.TXT", kArc}, {"RO.TXT", kRO | kArc}, {"HID.TXT", kHid | kArc},
        {"ROHID.TXT", kRO | kHid | kArc}, {"BACKED.TXT", 0},
    };
    mkdir("c/SRC");
    mkdir("c/PRE");
    for (const File& f : files) {
        write("c/SRC/" + std::string(f.name), f.name, kStamp);
        if (f.bits & kHid) {
            ASSERT_TRUE(dosattrib("c/SRC/" + std::string(f.name), "0x22"));
        }
    }
    // A source without the archive bit: backed up by a /U run, and moved
    // into the tree with its mark.
    write("c/PRE/BACKED.TXT", "BACKED.TXT", kStamp);
    ASSERT_EQ(ramix({"/C", "C:\\PRE", "C:\\PRECOPY", "/U", "/QUIET"}).status, 0);
    ASSERT_EQ(::rename(path("c/PRE/BACKED.TXT").c_str(), path("c/SRC/BACKED.TXT").c_str()), 0);
    for (const File& f : files)
        if (f.bits & kRO) chmod("c/SRC/" + std::string(f.name), 0444);
    for (const File& f : files) ASSERT_EQ(ext4_bits(path("c/SRC/" + std::string(f.name))), f.bits) << f.name;

    Result there = ramix({"/C", "C:\\SRC", "N:\\MID", "/H", "/QUIET"});
    EXPECT_EQ(there.status, 0) << there.err;
    Result back = ramix({"/C", "N:\\MID", "C:\\BACK", "/H", "/QUIET"});
    EXPECT_EQ(back.status, 0) << back.err;
    for (const File& f : files) {
        SCOPED_TRACE(f.name);
        std::string name = f.name;
        EXPECT_EQ(nbits("MID/" + name), f.bits);
        EXPECT_EQ(ext4_bits(path("c/BACK/" + name)), f.bits);
        EXPECT_EQ(content("c/BACK/" + name), name);
        struct stat st {};
        ASSERT_EQ(::stat(path("c/BACK/" + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, kStamp);
        if (ntfs()) {
            EXPECT_FALSE(has_user_xattrs(path("n/MID/" + name)));
        }
    }
    if (!ntfs()) return;
    // What Windows reads, from the image itself once it is unmounted.
    volume_.reset();
    std::string ntfsinfo = hostprogram("ntfsinfo", "/sbin:/usr/sbin");
    if (ntfsinfo.empty()) GTEST_SKIP() << "no ntfsinfo";
    for (const File& f : files) {
        SCOPED_TRACE(f.name);
        Result info = runexe(ntfsinfo, {"-F", "/MID/" + std::string(f.name), path("ntfs.img")});
        std::size_t at = info.out.find("File attributes:");
        ASSERT_NE(at, std::string::npos) << info.out << info.err;
        std::size_t open = info.out.find('(', at);
        unsigned word = static_cast<unsigned>(std::stoul(info.out.substr(open + 1), nullptr, 16));
        EXPECT_EQ(word & ~0x80u, f.bits);  // "normal" alone, or nothing, for none
    }
}

// /C /U copies what changed since the last /U run, as the volume keeps the
// archive bit: on NTFS a write sets it again, and no mark of the program's
// is needed or written.
TEST_P(NtfsRules, UpdateCopiesWhatChangedSinceTheLastRun) {
    ndir("SRC", 0);
    nfile("SRC/A.TXT", kArc);
    nfile("SRC/B.TXT", kArc);
    const Args update{"/C", "N:\\SRC", "C:\\DST", "/U", "/O", "/QUIET"};
    Result first = ramix(update);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(content("c/DST/A.TXT"), "SRC/A.TXT");
    for (const char* f : {"SRC/A.TXT", "SRC/B.TXT"}) {
        EXPECT_EQ(nbits(f), 0u) << f;
        if (ntfs()) {
            EXPECT_FALSE(has_user_xattrs(path("n/" + std::string(f)))) << f;
        }
    }
    write("c/DST/A.TXT", "kept");  // shows whether A is copied again
    write("n/SRC/B.TXT", "changed");
    if (ntfs()) {
        EXPECT_EQ(windows_word(path("n/SRC/B.TXT")) & kArc, kArc);  // ntfs-3g set it
    }
    Result second = ramix(update);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(content("c/DST/A.TXT"), "kept");
    EXPECT_EQ(content("c/DST/B.TXT"), "changed");
    EXPECT_EQ(nbits("SRC/B.TXT"), 0u);
}

// A copy killed half way through leaves the file it was replacing whole;
// what it was writing, where it is left under a temporary name, is hidden
// and system where other systems look, and the next run removes it.
TEST_P(NtfsRules, AKilledCopyLeavesTheOldFileWhole) {
    mkdir("c/SRC");
    write("c/SRC/BIG.DAT", std::string(8 << 20, 'n'));
    ndir("DST", 0);
    nfile("DST/BIG.DAT", kArc);
    Options opt;
    opt.writtenbytes = 1 << 20;
    opt.heldfile = path("c/SRC/BIG.DAT");  // so that the kill lands half way, however busy the machine
    opt.whenwritten = [](int pid) { ::kill(pid, SIGKILL); };
    Result r = ramix({"/C", "C:\\SRC", "N:\\DST", "/O", "/QUIET"}, opt);
    ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;
    EXPECT_EQ(content("n/DST/BIG.DAT"), "DST/BIG.DAT");
    for (const std::string& left : below("n/DST")) {
        if (left == "BIG.DAT") continue;
        EXPECT_EQ(left.rfind("~RM", 0), 0u) << left;
        EXPECT_EQ(nbits("DST/" + left) & (kHid | kSys), kHid | kSys) << left;
    }
    Result listed = ramix({"N:\\DST", "/A", "/H"});
    EXPECT_EQ(listed.out, "N:\\DST\\BIG.DAT\n");
    EXPECT_EQ(below("n/DST"), (Lines{"BIG.DAT"}));
}

INSTANTIATE_TEST_SUITE_P(Builds, NtfsRules, ::testing::Combine(::testing::ValuesIn(kBuilds), ::testing::ValuesIn(kKinds)),
                         [](const ::testing::TestParamInfo<std::tuple<std::string, Kind>>& info) {
                             std::string b = std::get<0>(info.param);
                             return b.substr(b.find('-') + 1) + "_" + std::get<1>(info.param).name;
                         });

// A short name that Windows gives a file counts among its links there
// (st_nlink 2), and is no second name of it; a hard link is.
class NtfsNames : public TempTree {};

TEST_F(NtfsNames, AShortNameIsNoSecondName) {
    mkdir("n");
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount an NTFS image";
    NtfsVolume volume(path("ntfs.img"), path("n"));
    if (!volume.ready()) GTEST_SKIP() << volume.why();
    write("n/LONGFILENAME.TXT", "long");
    const char shortname[] = "LONGFI~1.TXT";
    ASSERT_EQ(::setxattr(path("n/LONGFILENAME.TXT").c_str(), "system.ntfs_dos_name", shortname,
                         sizeof shortname - 1, 0),
              0)
        << std::strerror(errno);
    auto several = [&] {
        int fd = ::open(path("n/LONGFILENAME.TXT").c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        EXPECT_EQ(::fstat(fd, &st), 0);
        bool many = host::several_names(fd, st);
        ::close(fd);
        return std::make_pair(st.st_nlink, many);
    };
    EXPECT_EQ(several(), std::make_pair(nlink_t{2}, false));
    ASSERT_EQ(::link(path("n/LONGFILENAME.TXT").c_str(), path("n/OTHER.TXT").c_str()), 0);
    EXPECT_EQ(several().second, true);
}

}  // namespace
}  // namespace cli
