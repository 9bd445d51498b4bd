// The messages of what the delete and the copy could not do name the
// cause after the path, in parentheses on the same line: the systems'
// meaning of a refusal, or the host's words for a failure of its own.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cli/harness.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

class Reasons : public BuildTree {};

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

INSTANTIATE_TEST_SUITE_P(Builds, Reasons, ::testing::ValuesIn(kBuilds), buildname);

}  // namespace
}  // namespace cli
