// How DOS paths meet the host, as the tree display shows it: the drive map,
// name resolution, the order of the walk and the entries it never visits.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/harness.h"

namespace cli {
namespace {

class Drives : public EmptyDrives {
protected:

    struct Listing {
        Args args;
        std::vector<std::string> out;
        std::string err = {};  // after the banner
        int status = 0;
    };
    void expectlistings(const std::vector<Listing>& cases, const Options& o) {
        for (const Listing& c : cases) {
            SCOPED_TRACE(c.args.back());
            Result r = ramix(c.args, o);
            EXPECT_EQ(r.out, joined(c.out));
            EXPECT_EQ(r.err, banner(build()) + c.err);
            EXPECT_EQ(r.status, c.status);
        }
    }
};

// Case doesn't matter; names below the source are listed as the host
// spells them. Two names equal but for case are reached by no spelling,
// and the walk counts them among what it passed over.
TEST_P(Drives, ResolutionIgnoresCase) {
    mkdir("c/Data/lower1");
    mkdir("c/DATA/UPPER1");
    mkdir("c/Mixed/Inner/Deep");
    file("c/Mixed/Inner/File.Txt");
    file("c/Data/in.txt");
    file("c/DATA/IN2.TXT");
    const std::string unreached = "ramix: path not found: C:\\DATA\n";
    expectlistings({{{"C:\\data"}, {}, unreached, 1},
                    {{"C:\\DATA"}, {}, unreached, 1},
                    {{"C:\\Data"}, {}, unreached, 1},
                    {{"/A", "C:\\"}, {"C:\\Mixed\\Inner\\File.Txt"}, "ramix: passed over 2 names equal but for case\n"},
                    {{"/A", "/H", "C:\\DATA"}, {}, unreached, 1},
                    {{"c:\\mixed"}, {"C:\\MIXED", "C:\\MIXED\\Inner", "C:\\MIXED\\Inner\\Deep"}},
                    {{"C:\\MIXED\\inner"}, {"C:\\MIXED\\INNER", "C:\\MIXED\\INNER\\Deep"}},
                    {{"/A", "C:\\mixed\\inner"}, {"C:\\MIXED\\INNER\\File.Txt"}}},
                   opts());
}

// Siblings come in reverse name order (name order ignores case), each with
// its whole subtree; a directory's files come first, in name order.
TEST_P(Drives, WalkOrder) {
    mkdir("c/T/a");
    mkdir("c/T/B/x");
    mkdir("c/T/c");
    file("c/T/b.txt", 3);
    file("c/T/A.txt", 5);
    file("c/T/B/inb.dat");
    expectlistings(
        {{{"C:\\T"}, {"C:\\T", "C:\\T\\c", "C:\\T\\B", "C:\\T\\B\\x", "C:\\T\\a"}},
         {{"/A", "C:\\T"}, {"C:\\T\\A.txt", "C:\\T\\b.txt", "C:\\T\\B\\inb.dat"}},
         {{"/A", "/DIR", "C:\\T"},
          {"C:\\T\t<DIR>", "C:\\T\\A.txt", "C:\\T\\b.txt", "C:\\T\\c\t<DIR>", "C:\\T\\B\t<DIR>",
           "C:\\T\\B\\inb.dat", "C:\\T\\B\\x\t<DIR>", "C:\\T\\a\t<DIR>"}},
         {{"/A", "C:\\T\\*.txt"}, {"C:\\T\\A.txt", "C:\\T\\b.txt"}}},
        opts());
}

// Hidden entries only with /H; system entries, links, dot names and host
// names that no DOS path can name never. The links, the foreign names and
// the dot names are counted at the end, the rest passes over quietly.
TEST_P(Drives, EntriesTheWalkSkips) {
    mkdir("c/V/PLAIN");
    mkdir("c/V/HID");
    mkdir("c/V/SYS");
    mkdir("c/V/.dot");
    mkdir("c/V/a:b");
    mkdir("c/V/b\\c");
    mkdir("c/V/q?");
    symlink(path("c/V/PLAIN"), "c/V/LINK");
    symlink("/", "c/V/OUT");
    file("c/V/f.txt");
    file("c/V/hid.txt");
    file("c/V/sys.txt");
    file("c/V/.dotfile");
    file("c/V/x*y");
    symlink(path("c/V/f.txt"), "c/V/linkf");
    if (!dosattrib("c/V/HID", "0x2") || !dosattrib("c/V/SYS", "0x4") || !dosattrib("c/V/hid.txt", "0x22") ||
        !dosattrib("c/V/sys.txt", "0x24"))
        GTEST_SKIP() << "no extended attributes here";
    const std::string passed = "ramix: passed over 3 symbolic links, 4 names DOS can't write, 2 names beginning with a dot\n";
    expectlistings({{{"/A", "/DIR", "C:\\V"}, {"C:\\V\t<DIR>", "C:\\V\\f.txt", "C:\\V\\PLAIN\t<DIR>"}, passed},
                    {{"/A", "/DIR", "/H", "C:\\V"},
                     {"C:\\V\t<DIR>", "C:\\V\\f.txt", "C:\\V\\hid.txt", "C:\\V\\PLAIN\t<DIR>",
                      "C:\\V\\HID\t<DIR>"},
                     passed}},
                   opts());
}

// ".." never leads out of a drive; the listing keeps the path as given.
TEST_P(Drives, NoWayAboveTheRoot) {
    mkdir("c/INSIDE");
    mkdir("OUTSIDE");
    expectlistings({{{"C:\\..\\..\\"}, {"C:\\..\\..", "C:\\..\\..\\INSIDE"}},
                    {{"C:\\INSIDE\\..\\..\\.."}, {"C:\\INSIDE\\..\\..\\..", "C:\\INSIDE\\..\\..\\..\\INSIDE"}}},
                   opts());
}

// A drive the map doesn't name is said so, with what the map names, for
// every command; the map's folders are shown with control characters
// escaped. A path on a mapped drive that isn't there is only not found.
TEST_P(Drives, UnmappedDriveIsSaidSo) {
    mkdir("c");
    mkdir("e\x1bx");
    const std::string ca = "RAMIX_DRIVES maps C: to " + path("c") + " and A: to " + path("a");
    struct Case {
        const char* what;
        Args args;
        std::string err;
        Options o;
    };
    Options escaped = drives("C");
    escaped.env = {{"RAMIX_DRIVES", "X=" + path("e\x1bx")}};
    Options unset;
    unset.cwd = path("");
    const Case cases[] = {
        {"display", {"E:\\"}, "ramix: drive E: is not mapped; " + ca, opts()},
        {"lower case", {"/DIR", "e:\\SUB"}, "ramix: drive E: is not mapped; " + ca, opts()},
        {"bare drive", {"/T", "E:"}, "ramix: drive E: is not mapped; " + ca, opts()},
        {"copy", {"/C", "E:\\SRC", "C:\\DST"}, "ramix: drive E: is not mapped; " + ca, opts()},
        {"delete, before its question", {"/D", "E:\\SRC"}, "ramix: drive E: is not mapped; " + ca, opts()},
        {"the map's folder escaped", {"/T", "C:\\SRC"},
         "ramix: drive C: is not mapped; RAMIX_DRIVES maps X: to " + path("e") + "\\x1bx", escaped},
        {"no map", {"/T", "D:\\SRC"}, "ramix: drive D: is not mapped; RAMIX_DRIVES is not set, so only C: is mapped, to /",
         unset},
        {"mapped drive", {"/T", "C:\\SRC"}, "ramix: path not found: C:\\SRC", opts()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Result r = ramix(c.args, c.o);
        EXPECT_EQ(r.err, banner(build()) + c.err + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(exists("c/DST"));
    }
}

// A host path typed as to a host program is a switch to the systems, and
// stays one; where it names a host folder, a second line says how to reach
// it under the map: its DOS path (through a link, the real folder's), or
// that no drive holds it, or why no DOS path names it. A file, a missing
// path or the same text behind a drive letter get the first line alone.
TEST_P(Drives, HostPathArgumentSaysWhatToType) {
    mkdir("c/Sub/a:b");
    mkdir("outside");
    file("c/F.TXT");
    symlink(path("c/Sub"), "link");
    // The scratch root below the host's root, as DOS paths spell it.
    std::string real = std::filesystem::canonical(path("")).string();
    std::string dosroot = real;
    std::replace(dosroot.begin(), dosroot.end(), '/', '\\');
    std::transform(dosroot.begin(), dosroot.end(), dosroot.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    // The switch name the host path's first component gives; behind a
    // drive letter the path is in upper case by then.
    const std::string first = path("").substr(1, path("").find('/', 1) - 1);
    std::string upper = first;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    Options unset;
    unset.cwd = path("");
    struct Case {
        const char* what;
        std::string arg;
        std::string then;  // the second line, if any
        Options o;
        bool upcased = false;
    };
    const Case cases[] = {
        {"on a drive", path("c/Sub"), path("c/Sub") + " is a host folder; under RAMIX_DRIVES it is C:\\SUB", opts()},
        {"a drive's root", path("c"), path("c") + " is a host folder; under RAMIX_DRIVES it is C:\\", opts()},
        {"through a link", path("link"), path("link") + " is a host folder; under RAMIX_DRIVES it is C:\\SUB",
         opts()},
        {"no map", path("c/Sub"),
         path("c/Sub") + " is a host folder; with RAMIX_DRIVES unset (C=/) it is C:" + dosroot + "\\C\\SUB", unset},
        {"on no drive", path("outside"),
         path("outside") + " is a host folder on no drive; RAMIX_DRIVES maps C: to " + path("c") + " and A: to " +
             path("a"),
         opts()},
        {"no DOS name", path("c/Sub/a:b"),
         path("c/Sub/a:b") +
             " is a host folder on drive C:, but no DOS path names it: its folder \"a:b\" has a name that DOS can't "
             "hold",
         opts()},
        {"a file", path("c/F.TXT"), "", opts()},
        {"missing", path("c/NOPE"), "", opts()},
        {"behind a drive letter", "C:" + path("c/Sub"), "", opts(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Result r = ramix({"/T", c.arg}, c.o);
        EXPECT_EQ(r.err, banner(build()) + "ramix: Unrecognized switch: " + (c.upcased ? upper : first) + "\n" +
                             (c.then.empty() ? "" : "ramix: " + c.then + "\n"));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
    }
}

// The current drive is the one holding the host working directory (the
// longest match), else the first of the map; without a map C: is the whole
// host file system.
TEST_P(Drives, CurrentDriveFromTheHost) {
    mkdir("d/DATA/SUB/Inner");
    mkdir("SUB/Inner");
    std::string dosroot = "C:" + path("");
    std::replace(dosroot.begin(), dosroot.end(), '/', '\\');
    std::transform(dosroot.begin(), dosroot.end(), dosroot.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> env;
        std::string cwd;
        std::vector<std::string> out;
    };
    const Case cases[] = {
        {"no map", {}, path(""), {dosroot + "\\SUB", dosroot + "\\SUB\\Inner"}},
        {"longest match", {{"RAMIX_DRIVES", "C=" + path("") + ";D=" + path("d")}}, path("d/DATA"),
         {"D:\\DATA\\SUB", "D:\\DATA\\SUB\\Inner"}},
        {"outside every drive", {{"RAMIX_DRIVES", "D=" + path("d") + ":\\DATA;C=" + path("")}}, "/",
         {"D:\\DATA\\SUB", "D:\\DATA\\SUB\\Inner"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Result r = ramix({"SUB"}, {c.env, c.cwd, ""});
        EXPECT_EQ(r.out, joined(c.out));
        EXPECT_EQ(r.err, banner(build()));
        EXPECT_EQ(r.status, 0);
    }
}

TEST_P(Drives, UnreadableMapEndsTheRun) {
    mkdir("c");
    for (const std::string& map : std::vector<std::string>{"C=relative", "1=/tmp", "C=" + path("c") + ";D", "=/tmp", "CD=/tmp", "C:/tmp"}) {
        SCOPED_TRACE(map);
        Result r = ramix({"C:\\"}, {{{"RAMIX_DRIVES", map}}, path(""), ""});
        EXPECT_BANNER(build(), r);
        std::string rest = r.err.substr(std::min(r.err.size(), banner(build()).size()));
        EXPECT_EQ(rest.substr(0, 7), "ramix: ") << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
    }
}

// A map that no drive could serve by ends the run after the banner, with a
// message naming the entry and why, before anything is listed.
TEST_P(Drives, MapThatCantServeEndsTheRun) {
    mkdir("c/Work/A:B");
    mkdir("c/Work/A\x1b" "B");
    mkdir("c:");
    mkdir("blank ");
    file("file");
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
    symlink(path("c"), "link");
    symlink(path("loop"), "loop");
    const std::string head = "RAMIX_DRIVES: drive C: is mapped to ";
    const std::string cwd_of = " of drive C: (mapped to " + path("c") + ")";
    struct Case {
        std::string what, map, message;
    } cases[] = {
        {"missing", "C=" + path("missing"), head + path("missing") + ", which doesn't exist"},
        {"file", "C=" + path("file"), head + path("file") + ", which is a file, not a directory"},
        {"FIFO", "C=" + path("fifo"), head + path("fifo") + ", which is a FIFO, not a directory"},
        {"link", "C=" + path("link"), head + path("link") + ", which is a symbolic link, not a directory"},
        {"link loop", "C=" + path("loop"), head + path("loop") + ", which is a symbolic link, not a directory"},
        {"':' in the folder", "C=" + path("c:"),
         head + path("c:") + ", which holds ':'; a host directory with ':' in its path can't be mapped, "
                             "since \":\\DIR\" after it names the drive's current directory"},
        {"trailing blank", "C=" + path("blank "),
         head + path("blank ") + ", which ends in a blank; that is almost always a typing slip, so it is "
                                 "refused (rename the folder if the blank is meant)"},
        {"missing current directory", "C=" + path("c") + ":\\NOSUCH",
         "RAMIX_DRIVES: the current directory \\NOSUCH" + cwd_of + " doesn't exist"},
        {"':' in the current directory", "C=" + path("c") + ":\\Work\\A:B",
         "RAMIX_DRIVES: the current directory \\Work\\A:B" + cwd_of +
             " holds ':', which no DOS directory name can hold"},
        {"control character in the current directory", "C=" + path("c") + ":\\Work\\A\x1b" "B",
         "RAMIX_DRIVES: the current directory \\Work\\A\\x1bB" + cwd_of +
             " holds a control character, which no DOS directory name can hold"},
        {"second entry", "C=" + path("c") + ":\\WORK;D=" + path("missing"),
         "RAMIX_DRIVES: drive D: is mapped to " + path("missing") + ", which doesn't exist"},
        {"set but empty", "",
         "RAMIX_DRIVES is set but empty; unset it for the whole file system as drive C: (C=/), "
         "or name the drives, as in C=/srv/dos"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Result r = ramix({"/A", "C:\\"}, {{{"RAMIX_DRIVES", c.map}}, path(""), ""});
        EXPECT_EQ(r.err, banner(build()) + "ramix: " + c.message + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, Drives, ::testing::ValuesIn(kBuilds), buildname);

}  // namespace
}  // namespace cli
