// The messages of what the delete and the copy could not do name the
// cause after the path, in parentheses on the same line: the systems'
// meaning of a refusal, or the host's words for a failure of its own.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cli/harness.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

class Reasons : public BuildTree {
protected:
    // The program run under strace, whose filter makes the calls it names
    // fail as a bad disk or a refusing file system would: the fault the
    // test wants, at the very call, with no timing. Empty (status -1)
    // where the host has no strace or may not trace.
    Result faulted(const Args& filter, const Args& args, const Options& o) const {
        std::string strace = hostprogram("strace");
        if (strace.empty()) return {};
        if (runexe(strace, {"-qq", "-o", "/dev/null", "true"}).status != 0) return {};
        Args all{"-f", "-qq", "-o", "/dev/null"};
        all.insert(all.end(), filter.begin(), filter.end());
        all.push_back(binpath(build()));
        all.insert(all.end(), args.begin(), args.end());
        // LeakSanitizer stops a program that runs under ptrace, so the
        // traced run leaves leaks to the untraced runs of the same code.
        Options traced = o;
        const char* asan = std::getenv("ASAN_OPTIONS");
        std::string leaks = asan && *asan ? std::string(asan) + ":detect_leaks=0" : "detect_leaks=0";
        traced.env.emplace_back("ASAN_OPTIONS", leaks);
        return runexe(strace, all, traced);
    }
};

TEST_P(Reasons, FailuresNameTheirCause) {
    struct Case {
        const char* what;
        std::function<bool()> setup;  // false where the host can't make the case
        Args args;
        std::string os2, dos;         // stderr after the banner
        const char* cwd = "";         // below the scratch root
        unsigned long filesizelimit = 0;
    };
    const std::string notmade = "ramix: Could not create directory: D:\\NO\\NEW (path not found)\n\n";
    const Case cases[] = {
        {"a read-only file, and so its directory",
         [&] {
             file("c/T/RO.TXT");
             chmod("c/T/RO.TXT", 0444);
             return true;
         },
         {"/D", "/YES", "/QUIET", "C:\\T"},
         "Could not delete file: C:\\T\\RO.TXT (read-only)\nCould not delete directory: C:\\T (not empty)\n",
         ""},
        {"the current directory of a drive",
         [&] {
             mkdir("c/T");
             return true;
         },
         {"/D", "/YES", "/QUIET"},
         "Could not delete directory: C:\\T (current directory of a drive)\n",
         "",
         "c/T"},
        {"a destination that exists as a directory",
         [&] {
             file("c/SRC/F");
             mkdir("d/DST/F");
             return true;
         },
         {"/C", "/QUIET", "C:\\SRC", "D:\\DST"},
         "ramix: access to output file D:\\DST\\F denied (exists as a directory)\n",
         "ramix: could not open destination file: D:\\DST\\F (exists as a directory)\n"},
        {"a hidden destination",
         [&] {
             file("c/SRC/F");
             file("d/DST/F");
             return dosattrib("d/DST/F", "0x22");
         },
         {"/C", "/QUIET", "C:\\SRC", "D:\\DST"},
         "ramix: access to output file D:\\DST\\F denied (hidden or system)\n",
         "ramix: could not open destination file: D:\\DST\\F (hidden or system)\n"},
        {"a file larger than the host lets it grow",
         [&] {
             file("c/SRC/F", 200000);
             mkdir("d/DST");
             return true;
         },
         {"/C", "/QUIET", "C:\\SRC", "D:\\DST"},
         "ramix: could not write destination file: D:\\DST\\F (File too large)\n",
         "",
         "",
         65536},
        {"a directory whose parent is missing",
         [&] {
             mkdir("c/SRC");
             mkdir("d");
             return true;
         },
         {"/C", "/QUIET", "C:\\SRC", "D:\\NO\\NEW"},
         notmade,
         notmade},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(path("c"));
        fs::remove_all(path("d"));
        mkdir("c");
        mkdir("d");
        if (!c.setup()) {
            std::cerr << "skipped, the host can't make it: " << c.what << "\n";
            continue;
        }
        Options o = drives("CD", c.cwd);
        o.filesizelimit = c.filesizelimit;
        Result r = ramix(c.args, o);
        // Where the builds say the same, only the first text is given.
        const std::string& want = build() == "ramix-dos" && !c.dos.empty() ? c.dos : c.os2;
        EXPECT_EQ(r.err, banner(build()) + want);
    }
}

// A source that can't be opened or read names the cause as the
// destination's messages do. The filter fails the calls on the source
// alone: its name (the open is made relative to its directory) or, for a
// read through a descriptor, its host path.
TEST_P(Reasons, SourceFailuresNameTheirCause) {
    struct Case {
        const char* what;
        Args filter;
        std::string os2, dos;  // stderr after the banner
        int status;
    };
    const std::string source = path("c/SRC/F.DAT");
    const Case cases[] = {
        {"a bad block under the source",
         {"-P", source, "-e", "trace=read", "-e", "inject=read:error=EIO"},
         "ramix: could not read source file: C:\\SRC\\F.DAT (Input/output error)\n",
         "",
         1},
        {"a source that fails to open",
         {"-P", "F.DAT", "-e", "trace=openat", "-e", "inject=openat:error=EIO"},
         "ramix: could not open source file: C:\\SRC\\F.DAT (Input/output error)\n",
         "",
         1},
        {"a source the host refuses",
         {"-P", "F.DAT", "-e", "trace=openat", "-e", "inject=openat:error=EACCES"},
         "ramix: access to source file C:\\SRC\\F.DAT denied (Permission denied)\n",
         "ramix: could not open source file: C:\\SRC\\F.DAT (Permission denied)\n",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(path("d"));
        file("c/SRC/F.DAT", 100000);
        mkdir("d");
        Result r = faulted(c.filter, {"/C", "/QUIET", "C:\\SRC", "D:\\DST"}, drives("CD"));
        if (r.status == -1) GTEST_SKIP() << "strace can't run here";
        const std::string& want = build() == "ramix-dos" && !c.dos.empty() ? c.dos : c.os2;
        EXPECT_EQ(r.err, banner(build()) + want);
        EXPECT_EQ(r.status, build() == "ramix-dos" ? 1 : c.status);
        EXPECT_EQ(below("d/DST"), std::vector<std::string>{});  // no part of a copy left
    }
}

// A copy whose attributes could not be set is said so, and isn't done:
// its source keeps the archive bit, which the next /U run finds. Where
// the volume refuses extended attributes, read-only still holds and the
// archive bit just doesn't stick, without a word; hidden is what can't
// be kept there. The tree: A.TXT hidden, B.TXT plain, C.TXT read-only.
TEST_P(Reasons, AttributesACopyCouldNotSetAreSaid) {
    struct Case {
        const char* what;
        Args filter;
        Args args;
        std::string err;           // after the banner
        bool readonlycopy;         // the copy of C.TXT is read-only
        // Copied by the next /U /O run, which finds a read-only copy in
        // the way of C.TXT's.
        std::vector<std::string> again;
    };
    const Args all{"/C", "/H", "/U", "/QUIET", "C:\\SRC", "D:\\DST"};
    const std::string hidden = "ramix: could not set the attributes of D:\\DST\\A.TXT";
    const Case cases[] = {
        {"the attribute store fails once",
         {"-e", "trace=setxattr", "-e", "inject=setxattr:error=EIO:when=1"},
         all,
         hidden + " (Input/output error)\n",
         true,
         {"A.TXT"}},
        {"the permissions fail once",
         {"-e", "trace=chmod,fchmodat", "-e", "inject=chmod,fchmodat:error=EIO:when=1"},
         all,
         "ramix: could not set the attributes of D:\\DST\\C.TXT (Input/output error)\n",
         false,
         {"C.TXT"}},
        {"a volume that refuses extended attributes",
         {"-e", "trace=setxattr", "-e", "inject=setxattr:error=EOPNOTSUPP"},
         all,
         hidden + " (Operation not supported)\n",
         true,
         {"A.TXT", "B.TXT"}},
        {"the same volume, no hidden file copied",
         {"-e", "trace=setxattr", "-e", "inject=setxattr:error=EOPNOTSUPP"},
         {"/C", "/U", "/QUIET", "C:\\SRC", "D:\\DST"},
         "",
         true,
         {"A.TXT", "B.TXT"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(path("c"));
        fs::remove_all(path("d"));
        file("c/SRC/A.TXT", 10);
        file("c/SRC/B.TXT", 10);
        file("c/SRC/C.TXT", 10);
        mkdir("d");
        if (!dosattrib("c/SRC/A.TXT", "0x22")) GTEST_SKIP() << "no extended attributes here";
        chmod("c/SRC/C.TXT", 0444);
        Result r = faulted(c.filter, c.args, drives("CD"));
        if (r.status == -1) GTEST_SKIP() << "strace can't run here";
        EXPECT_EQ(r.err, banner(build()) + c.err);
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 2);
        // Every copy is made, with its attributes or without.
        std::vector<std::string> made{"B.TXT", "C.TXT"};
        if (c.args[1] == "/H") made.insert(made.begin(), "A.TXT");
        EXPECT_EQ(below("d/DST"), made);
        struct stat st {};
        ASSERT_EQ(::stat(path("d/DST/C.TXT").c_str(), &st), 0);
        EXPECT_EQ((st.st_mode & 0222) == 0, c.readonlycopy);

        Result next = ramix({"/C", "/H", "/U", "/O", "C:\\SRC", "D:\\DST"}, drives("CD"));
        std::vector<std::string> copied;
        for (const std::string& line : lines(next.out))
            if (line.rfind("Copying C:\\SRC\\", 0) == 0) copied.push_back(line.substr(15, line.find(' ', 15) - 15));
        EXPECT_EQ(copied, c.again);
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, Reasons, ::testing::ValuesIn(kBuilds), buildname);

}  // namespace
}  // namespace cli
