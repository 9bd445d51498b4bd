// The two path arguments as the program normalises them, seen through the
// OS/2 build's /DEBUG trace, and the limits of the path buffers.
#include <filesystem>
#include <string>
#include <vector>

#include "cli/harness.h"

namespace cli {
namespace {

bool driveroot(const std::string& p) { return p.size() == 3 && p[1] == ':' && p[2] == '\\'; }

std::string joined(const Args& args) {
    std::string s;
    for (const auto& a : args) s += a + " ";
    return s;
}

struct PathCase {
    Args paths;
    const char* infnam;
    const char* wildcard;
    const char* outfnam;
    const char* rawout;  // the destination before it's made absolute, less its '\'
    const char* sw1;
};

// C: is current at \WORK, D: has \DATA as its current directory, A: sits at
// its root.
const PathCase kWorkCases[] = {
    {{"C:\\SRC"}, "C:\\SRC\\", "*.*", "C:\\", "", "0000"},
    {{"src\\*.c"}, "C:\\WORK\\SRC\\", "*.C", "C:\\", "", "0000"},
    {{"*.BAK"}, "C:\\WORK\\", "*.BAK", "C:\\", "", "0000"},
    {{"D:"}, "D:\\DATA\\", "*.*", "C:\\", "", "0000"},
    {{"D:NEW\\*.TXT/A"}, "D:\\DATA\\NEW\\", "*.TXT", "C:\\", "", "0001"},
    {{"C:\\SRC/A/I"}, "C:\\SRC\\", "*.*", "C:\\", "", "8001"},
    {{"C:\\SRC", "A:"}, "C:\\SRC\\", "*.*", "A:\\", "A:\\", "0000"},
    {{"C:\\SRC", "backup"}, "C:\\SRC\\", "*.*", "C:\\WORK\\BACKUP\\", "backup", "0000"},
    {{"C:\\SRC", "."}, "C:\\SRC\\", "*.*", "C:\\WORK\\", "C:\\WORK", "0000"},
    {{"C:\\SRC", "\\BACKUP"}, "C:\\SRC\\", "*.*", "C:\\BACKUP\\", "\\BACKUP", "0000"},
    {{"C:\\SRC", "A:\\SAVE\\*.*/O"}, "C:\\SRC\\", "*.*", "A:\\SAVE\\", "A:\\SAVE", "0200"},
    // Relative and drive-relative destinations, lower-case drive letters.
    {{"C:\\SRC", "SUB\\"}, "C:\\SRC\\", "*.*", "C:\\WORK\\SUB\\", "SUB", "0000"},
    {{"d:", "D:"}, "D:\\DATA\\", "*.*", "D:\\DATA\\", "D:\\DATA", "0000"},
    {{"C:\\SRC", "a:"}, "C:\\SRC\\", "*.*", "A:\\", "A:\\", "0000"},
    {{"C:\\SRC", "c:sub"}, "C:\\SRC\\", "*.*", "C:\\WORK\\SUB\\", "c:sub", "0000"},
    // Splitting.
    {{"C:\\SRC/"}, "C:\\SRC\\", "*.*", "C:\\", "", "0000"},
    {{"C:\\A?\\B*"}, "C:\\A?\\", "B*", "C:\\", "", "0000"},
    {{"C:\\A*\\B"}, "C:\\", "A*\\B", "C:\\", "", "0000"},
    {{"*\\X"}, "C:\\", "*.*", "C:\\", "", "0000"},
    {{"."}, "C:\\WORK\\.\\", "*.*", "C:\\", "", "0000"},
    {{}, "C:\\WORK\\", "*.*", "C:\\", "", "0000"},
};

// C: is current at its root.
const PathCase kRootCases[] = {
    {{"src\\*.c", "."}, "C:\\SRC\\", "*.C", "C:\\", "C:\\", "0000"},
    {{"C:SRC\\"}, "C:\\SRC\\", "*.*", "C:\\", "", "0000"},
};

class Paths : public TempTree {
protected:
    void SetUp() override {
        TempTree::SetUp();
        mkdir("c/WORK");
        mkdir("d/DATA");
        mkdir("a");
    }
    std::string workmap() const {
        return "C=" + path("c") + ":\\WORK;D=" + path("d") + ":\\DATA;A=" + path("a");
    }
    std::string rootmap() const { return "C=" + path("c") + ";D=" + path("d") + ";A=" + path("a"); }

    void check(const PathCase& c, const std::string& map, const std::string& cwd) {
        Args args{"/DEBUG"};
        args.insert(args.end(), c.paths.begin(), c.paths.end());
        SCOPED_TRACE(joined(args) + "in " + cwd);
        Result r = run("ramix-os2", args, {{{"RAMIX_DRIVES", map}}, cwd, ""});
        EXPECT_BANNER("ramix-os2", r);
        Trace t = parsetrace(r.out);
        ASSERT_TRUE(t.found) << r.out << r.err;
        EXPECT_EQ(t.in, c.infnam);
        EXPECT_EQ(t.wildcard, c.wildcard);
        EXPECT_EQ(t.out, c.outfnam);
        std::string raw = c.rawout;
        EXPECT_EQ(t.beforeout, driveroot(raw) ? raw : raw + "\\");
        EXPECT_EQ(t.sw1, c.sw1);
        EXPECT_EQ(t.sw2, "8000");
    }
};

// Outside every drive the first entry of the map is current; inside
// c/WORK the host working directory makes it so.
TEST_F(Paths, WorkedExamples) {
    for (const std::string& cwd : {path(""), path("c/WORK")})
        for (const PathCase& c : kWorkCases) check(c, workmap(), cwd);
}

TEST_F(Paths, CurrentDirectoryAtTheRoot) {
    for (const std::string& cwd : {path(""), path("c")})
        for (const PathCase& c : kRootCases) check(c, rootmap(), cwd);
}

// A current directory that the host spells in lower case still gives upper
// case paths once they are made absolute.
TEST_F(Paths, AbsolutePathsAreUpperCaseWhateverTheHostSpelling) {
    std::filesystem::rename(path("c/WORK"), path("c/work"));
    mkdir("c/work/Sub");
    const PathCase cases[] = {
        {{"src\\*.c", "dst"}, "C:\\WORK\\SRC\\", "*.C", "C:\\WORK\\DST\\", "dst", "0000"},
        {{"C:Sub", "D:"}, "C:\\WORK\\SUB\\", "*.*", "D:\\DATA\\", "D:\\DATA", "0000"},
        {{"Sub", "."}, "C:\\WORK\\SUB\\", "*.*", "C:\\WORK\\", "C:\\WORK", "0000"},
    };
    std::string map = "C=" + path("c") + ";D=" + path("d") + ":\\DATA";
    for (const PathCase& c : cases) check(c, map, path("c/work"));
}

// With no path the trace still comes, then the display refuses to run.
TEST_F(Paths, NoPathReachesTheDisplay) {
    Result r = run("ramix-os2", {"/DEBUG"}, {{{"RAMIX_DRIVES", workmap()}}, path(""), ""});
    EXPECT_TRUE(parsetrace(r.out).found) << r.out;
    EXPECT_EQ(r.err, banner("ramix-os2") + "ramix: pathname missing for tree display\n");
    EXPECT_EQ(r.status, 1);
}

// Words behind a source are upper case by then; behind a destination they
// are reported as typed. Both end the run before the trace.
TEST_F(Paths, UnknownWordsBehindAPath) {
    struct Case {
        Args args;
        const char* name;
    };
    const Case cases[] = {
        {{"C:/SRC"}, "SRC"},
        {{"c:\\src/xyz"}, "XYZ"},
        {{"c:\\src\\*.c/zz"}, "ZZ"},
        {{"C:\\SRC", "a:\\dst/xyz"}, "xyz"},
        {{"C:\\SRC", "a:\\dst\\*.*/qq"}, "qq"},
    };
    for (const std::string& build : kBuilds)
        for (const Case& c : cases) {
            Args args = c.args;
            if (build == "ramix-os2") args.insert(args.begin(), "/DEBUG");
            SCOPED_TRACE(build + " " + joined(args));
            Result r = run(build, args, {{{"RAMIX_DRIVES", workmap()}}, path(""), ""});
            EXPECT_EQ(r.err, banner(build) + "ramix: Unrecognized switch: " + c.name + "\n");
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.status, 1);
        }
}

// The buffers hold 63 characters of a path or macro and 19 of a wildcard.
// C: is current in a directory of 55 characters (L55) or 56 (L56).
class Limits : public BuildTree {
protected:
    const std::string l55 = std::string(55, 'L');
    const std::string l56 = std::string(56, 'M');
    void SetUp() override {
        BuildTree::SetUp();
        mkdir("c/" + l55);
        mkdir("c/" + l56);
        mkdir("a");
    }
    Options opts(const std::string& curdir = "") const {
        std::string map = "C=" + path("c") + (curdir.empty() ? "" : ":\\" + curdir) + ";A=" + path("a");
        return {{{"RAMIX_DRIVES", map}}, path(""), ""};
    }
};

TEST_P(Limits, TooLongEndsTheRun) {
    const std::string p64 = "C:\\" + std::string(61, 'P');
    const std::string m64(64, 'm');
    const std::string w20 = "*" + std::string(19, 'W');
    struct Case {
        Args args;
        std::string curdir;
        std::string message;
    };
    const Case cases[] = {
        {{p64}, "", "path is longer than 63 characters: " + p64},
        {{"A:\\", p64}, "", "path is longer than 63 characters: " + p64},
        {{"/CALL", m64, "A:\\"}, "", "macro is longer than 63 characters: " + m64},
        {{"/BEFORE", m64, "A:\\"}, "", "macro is longer than 63 characters: " + m64},
        {{"/AFTER", m64, "A:\\"}, "", "macro is longer than 63 characters: " + m64},
        {{"A:\\" + w20}, "", "wildcard is longer than 19 characters: " + w20},
        {{"A:\\" + w20 + "/A"}, "", "wildcard is longer than 19 characters: " + w20},
        {{"SUB\\"}, l56, "path is longer than 63 characters: C:\\" + l56 + "\\SUB\\"},
        {{"A:\\", "SUB\\"}, l56, "path is longer than 63 characters: C:\\" + l56 + "\\SUB\\"},
        {{"A:\\", "C:SUB\\"}, l56, "path is longer than 63 characters: C:\\" + l56 + "\\SUB\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        Result r = ramix(c.args, opts(c.curdir));
        EXPECT_EQ(r.err, banner(build()) + "ramix: " + c.message + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
    }
}

// A current directory that doesn't fit a path buffer ends the run when a
// path is to be taken in it; the OS/2 build can show it in full.
TEST_P(Limits, CurrentDirectoryTooLong) {
    const std::string deep = l55 + "\\" + std::string(10, 'D');
    mkdir("c/" + l55 + "/" + std::string(10, 'D'));
    for (const Args& args : {Args{"NAME"}, Args{"A:\\", "."}}) {
        SCOPED_TRACE(joined(args));
        Result r = ramix(args, opts(deep));
        std::string want = banner(build()) + "ramix: current directory is longer than 63 characters: ";
        ASSERT_EQ(r.err.substr(0, want.size()), want);
        if (build() == "ramix-os2") {
            EXPECT_EQ(r.err, want + "C:\\" + deep + "\n");
        }
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
    }
}

TEST_P(Limits, ExactlyFullIsAccepted) {
    const std::string p63 = "C:\\" + std::string(59, 'P') + "\\";
    const std::string w19 = "*" + std::string(18, 'W');
    mkdir("c/" + std::string(59, 'P'));
    mkdir("c/" + l55 + "/SUB");
    struct Case {
        Args args;
        std::string curdir;
        std::string out;
        int status;  // 2: the directory's contents are left out
    };
    const Case cases[] = {
        {{p63}, "", p63.substr(0, 62) + "\n", 2},
        {{"A:\\" + w19}, "", "A:\\\n", 0},
        {{"SUB\\"}, l55, "C:\\" + l55 + "\\SUB\n", 2},
    };
    // A source directory of 63 characters has no room for its search
    // pattern; the walk may say so on stderr, but the path itself is taken.
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        Result r = ramix(c.args, opts(c.curdir));
        EXPECT_EQ(r.out, c.out);
        EXPECT_BANNER(build(), r);
        EXPECT_EQ(r.err.find("is longer than"), std::string::npos) << r.err;
        EXPECT_EQ(r.status, c.status);
    }
    // A full macro passes the command line; the command it selects is not
    // looked at here.
    for (const char* option : {"/CALL", "/BEFORE", "/AFTER"}) {
        SCOPED_TRACE(option);
        Result r = ramix({"/BAT", option, std::string(63, 'm'), "A:\\"}, opts());
        EXPECT_BANNER(build(), r);
        EXPECT_EQ(r.err.find("macro is longer than"), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, Limits, ::testing::ValuesIn(kBuilds), buildname);

}  // namespace
}  // namespace cli
