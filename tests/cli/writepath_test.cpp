// What the write path promises where a copy replaces an older file: on a
// volume that makes no unnamed files, hides inode numbers and reports write
// errors late (the FUSE volume of fusevolume.h), and on the scratch tree's
// own file system, for the copy (/C /O) and the interpreter's COPY of both
// builds. A write, flush or close that fails, and a kill at any call of the
// copy, leave every name holding its old content or the whole new one, no
// temporary that the next run keeps, and the source untouched, even where
// the destination is another name of the source.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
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

const std::string kOld = "the old destination, older than its source\n";

// The two ways a build writes a copy: its own copy command, and the COPY of
// the interpreter it starts.
enum class Way { kCopy, kShell };

std::string interpreter(const std::string& build) { return build == "ramix-dos" ? "command.com" : "cmd.exe"; }

bool temporary(const std::string& name) {
    static const std::regex form("~RM[0-9A-Z]{5}\\.[0-9A-Z]{3}");
    return std::regex_match(name, form);
}

void put(const std::string& file, const std::string& data, std::time_t mtime) {
    fs::create_directories(fs::path(file).parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << data;
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// The hidden, system and archive bits of a file; one without
// user.DOSATTRIB has archive.
unsigned dosbits(const std::string& file) {
    char value[64] = {};
    ssize_t n = ::lgetxattr(file.c_str(), "user.DOSATTRIB", value, sizeof value - 1);
    if (n < 0) return 0x20;
    return static_cast<unsigned>(std::strtoul(value, nullptr, 16)) & 0x26;
}

// C:\SRC\F.DAT, newer and larger than the F.DAT it replaces in the folder
// DST of drive F:, the FUSE volume (or, with onfuse false, a folder of the
// scratch tree).
class WritePath : public OnFuseVolume {
protected:

    // Host folder of drive F:.
    std::string fdrive() const { return onfuse_ ? vol_->backing() : path("f"); }
    std::string dst(const std::string& name = "") const { return fdrive() + "/DST" + (name.empty() ? "" : "/" + name); }

    void lay(std::size_t size = 300000) {
        src_ = pattern(size);
        put(path("c/SRC/F.DAT"), src_, utc(2024, 6, 1, 12));
        ::removexattr(path("c/SRC/F.DAT").c_str(), "user.DOSATTRIB");  // the archive bit on
        put(dst("F.DAT"), kOld, utc(1990, 1, 1));
    }
    Options opts() const {
        Options o = drives("C");
        if (onfuse_) vol_->map(o, 'F');
        else o.env[0].second += ";F=" + path("f");
        return o;
    }
    Args command(Way way, bool verify) const {
        if (way == Way::kCopy) {
            Args a{"/C", "C:\\SRC", "F:\\DST", "/O", "/U", "/QUIET"};
            if (verify) a.push_back("/V");
            return a;
        }
        return {"/c", std::string("copy ") + (verify ? "/V " : "") + "C:\\SRC\\F.DAT F:\\DST\\F.DAT"};
    }
    Result go(Way way, bool verify, const Options& o) const {
        Args a = command(way, verify);
        return way == Way::kCopy ? ramix(a, o) : runexe(binpath(interpreter(build())), a, o);
    }

    // Every name in DST holds the old content or the whole new one, and no
    // temporary is there.
    void expect_whole(const std::string& when) const {
        SCOPED_TRACE(when);
        for (const auto& e : fs::directory_iterator(dst())) {
            std::string name = e.path().filename().string();
            EXPECT_FALSE(temporary(name)) << "a temporary is left: " << name;
            std::string data = readfile(e.path().string());
            EXPECT_TRUE(data == kOld || data == src_) << name << " holds " << data.size() << " bytes of neither";
        }
    }

    bool onfuse_ = true;
    std::string src_;
};

TEST_P(WritePath, AFailedWriteLeavesTheOldDestination) {
    struct Case {
        const char* what;
        const char* rules;
        bool verify;
        int cause;         // 0: the copy succeeds
        const char* said;  // the interpreter's word for it
    };
    const Case cases[] = {
        {"no unnamed files", "", false, 0, ""},
        {"no unnamed files, verify on", "", true, 0, ""},
        {"an error at the close", "fail close /DST/* EIO", false, EIO, "Write fault"},
        {"a full quota at the close", "fail close /DST/* EDQUOT", false, EDQUOT, "Write fault"},
        {"EIO on the first write", "fail write /DST/* EIO", false, EIO, "General failure"},
        {"ENOSPC after a write", "fail write /DST/* ENOSPC after=1", false, ENOSPC, "Insufficient disk space"},
        {"an fsync, verify on", "fail fsync /DST/* EIO", true, EIO, "Write fault"},
        {"a full disk at the fsync, verify on", "fail fsync /DST/* ENOSPC", true, ENOSPC, "Write fault"},
        {"a full disk at the close", "fail close /DST/* ENOSPC", false, ENOSPC, "Write fault"},
    };
    for (Way way : {Way::kCopy, Way::kShell}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(way == Way::kCopy ? "/C /O: " : "COPY: ") + c.what);
            vol_->rules("");
            fs::remove_all(dst());
            lay();
            vol_->rules(c.rules);
            Result r = go(way, c.verify, opts());
            vol_->rules("");
            expect_whole("after the run");
            if (c.cause == 0) {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_TRUE(readfile(dst("F.DAT")) == src_) << "the copy differs";
                if (way == Way::kCopy) {
                    EXPECT_EQ(dosbits(path("c/SRC/F.DAT")) & 0x20, 0u) << "the archive bit stays";
                }
                continue;
            }
            EXPECT_TRUE(readfile(dst("F.DAT")) == kOld) << "the old destination is gone";
            EXPECT_NE(r.status, 0);
            EXPECT_LE(r.status, 2);
            if (way == Way::kCopy) {
                EXPECT_NE(r.err.find(std::string("(") + std::strerror(c.cause) + ")"), std::string::npos) << r.err;
                EXPECT_EQ(dosbits(path("c/SRC/F.DAT")) & 0x20, 0x20u) << "a failed file lost its archive bit";
            } else {
                EXPECT_EQ(r.err, std::string(c.said) + " - F:\\DST\\F.DAT\n");
            }
            // The next run that lists the folder finds it as the failure left it.
            Options o = opts();
            Result listing = ramix({"F:\\DST", "/A", "/H"}, o);
            EXPECT_EQ(listing.out, "F:\\DST\\F.DAT\n");
        }
    }
}

// A kill at the Nth call of each kind that a copy makes, for every N up to
// a run that the kill no longer reaches, on the FUSE volume and on the
// scratch tree's own file system: every name holds its old or its whole
// new content, and the next run that lists the folder removes the killed
// run's temporary and shows none.
TEST_P(WritePath, AKillAtAnyCallLeavesEveryNameOldOrWhole) {
    const std::string strace = hostprogram("strace");
    if (strace.empty()) GTEST_SKIP() << "no strace (apt-get install strace)";
    const char* calls[] = {"openat", "write", "fsync", "close", "rename", "renameat", "renameat2",
                           "linkat", "utimensat", "fsetxattr", "fchmod", "unlinkat"};
    // LeakSanitizer stops a program that runs under ptrace; the untraced
    // runs of the same code look for leaks.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string noleaks = asan && *asan ? std::string(asan) + ":detect_leaks=0" : "detect_leaks=0";
    for (bool onfuse : {true, false}) {
        onfuse_ = onfuse;
        Options traced = opts();
        traced.env.emplace_back("ASAN_OPTIONS", noleaks);
        for (Way way : {Way::kCopy, Way::kShell}) {
            for (const char* call : calls) {
                bool reached = true;
                for (int n = 1; reached && n < 400; ++n) {
                    SCOPED_TRACE(std::string(onfuse ? "FUSE, " : "ext4, ") + (way == Way::kCopy ? "/C /O, " : "COPY, ") +
                                 call + " " + std::to_string(n));
                    fs::remove_all(dst());
                    lay(70000);
                    Args a{"-f", "-o", "/dev/null", "-e", std::string("trace=") + call,
                           "-e", std::string("inject=") + call + ":signal=KILL:when=" + std::to_string(n),
                           way == Way::kCopy ? binpath(build()) : binpath(interpreter(build()))};
                    for (const std::string& arg : command(way, true)) a.push_back(arg);
                    Result r = runexe(strace, a, traced);
                    reached = r.status == 128 + SIGKILL;
                    if (!reached) {
                        ASSERT_EQ(r.status, 0) << r.err;
                        EXPECT_TRUE(readfile(dst("F.DAT")) == src_) << "the copy differs";
                    }
                    for (const auto& e : fs::directory_iterator(dst())) {
                        std::string name = e.path().filename().string(), data = readfile(e.path().string());
                        if (!temporary(name)) {
                            EXPECT_TRUE(data == kOld || data == src_) << name << " is neither";
                        }
                    }
                    Result listing = ramix({"F:\\DST", "/A", "/H"}, opts());
                    EXPECT_EQ(listing.out, "F:\\DST\\F.DAT\n");
                    expect_whole("after the next run");
                }
            }
        }
    }
}

// Where the volume hides inode numbers, a destination that is another
// name of its source can't be told from another file by its number: the
// copy over it still leaves the source as it was.
TEST_P(WritePath, ADestinationThatIsAnotherNameOfTheSourceLeavesTheSource) {
    const std::string data = pattern(100000);
    for (Way way : {Way::kCopy, Way::kShell}) {
        SCOPED_TRACE(way == Way::kCopy ? "/C /O" : "COPY");
        fs::remove_all(vol_->backing("SRC"));
        fs::remove_all(vol_->backing("DST"));
        put(vol_->backing("SRC/F.DAT"), data, utc(2024, 6, 1, 12));
        fs::create_directories(vol_->backing("DST"));
        ASSERT_EQ(::link(vol_->backing("SRC/F.DAT").c_str(), vol_->backing("DST/F.DAT").c_str()), 0);
        Options o;
        vol_->map(o, 'F');
        Result r = way == Way::kCopy ? ramix({"/C", "F:\\SRC", "F:\\DST", "/O", "/QUIET"}, o)
                                     : runexe(binpath(interpreter(build())), {"/c", "copy F:\\SRC\\F.DAT F:\\DST\\F.DAT"}, o);
        EXPECT_LE(r.status, 2) << r.err;
        EXPECT_TRUE(readfile(vol_->backing("SRC/F.DAT")) == data) << "the source was changed: " << r.err;
        EXPECT_TRUE(readfile(vol_->backing("DST/F.DAT")) == data) << "the destination is neither";
        for (const auto& e : fs::directory_iterator(vol_->backing("DST")))
            EXPECT_FALSE(temporary(e.path().filename().string())) << e.path();
    }
}

// A source changed after the copy's last read, while the copy is named
// (held at its rename) or flushed (held at its fsync, with /V), was not
// what the copy holds: it keeps its archive bit, the run says so with
// status 2, and the next backup copies the change.
TEST_P(WritePath, AChangeAfterTheLastReadIsCopiedByTheNextBackup) {
    struct Case {
        const char* what;
        const char* rule;
        const char* hold;  // the rule's name, one of its own for each case
        bool verify;
    };
    const Case cases[] = {
        {"held at the rename", "hold rename /DST/* RENAME", "RENAME", false},
        {"held at the flush", "hold fsync /DST/* FLUSH", "FLUSH", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vol_->rules("");
        fs::remove_all(dst());
        lay();
        vol_->rules(c.rule);
        Result r;
        std::thread run([&] { r = go(Way::kCopy, c.verify, opts()); });
        bool held = !vol_->waitheld(c.hold).empty();
        if (held) put(path("c/SRC/F.DAT"), src_ + "changed after the last read", utc(2024, 6, 2, 12));
        vol_->release(c.hold);
        run.join();
        ASSERT_TRUE(held) << "the copy was never held";
        vol_->rules("");
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("source changed while copied: C:\\SRC\\F.DAT"), std::string::npos) << r.err;
        EXPECT_EQ(dosbits(path("c/SRC/F.DAT")) & 0x20, 0x20u) << "the change was marked as backed up";
        Result next = go(Way::kCopy, false, opts());
        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_TRUE(readfile(dst("F.DAT")) == readfile(path("c/SRC/F.DAT"))) << "the next backup missed the change";
        EXPECT_EQ(dosbits(path("c/SRC/F.DAT")) & 0x20, 0u);
    }
}

// A copy to a new name on the FUSE volume, which can't rename without
// replacing: a file that another program makes under that name while the
// copy is written stays, and the copy is refused.
TEST_P(WritePath, ANameMadeWhileTheCopyIsWrittenStays) {
    lay();
    fs::remove(dst("F.DAT"));
    vol_->rules("hold write /DST/~RM* MEANWHILE");
    Result r;
    std::thread run([&] { r = go(Way::kCopy, false, opts()); });
    bool held = !vol_->waitheld("MEANWHILE").empty();
    if (held) put(dst("F.DAT"), "theirs", utc(2024, 6, 2, 12));
    vol_->release("MEANWHILE");
    run.join();
    ASSERT_TRUE(held) << "the copy was never held";
    vol_->rules("");
    EXPECT_EQ(readfile(dst("F.DAT")), "theirs");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("could not write destination file: F:\\DST\\F.DAT (access denied)"), std::string::npos) << r.err;
    for (const auto& e : fs::directory_iterator(dst()))
        EXPECT_FALSE(temporary(e.path().filename().string())) << "a temporary is left: " << e.path();
}

INSTANTIATE_TEST_SUITE_P(Builds, WritePath, ::testing::ValuesIn(kBuilds), buildname);

}  // namespace
}  // namespace cli
