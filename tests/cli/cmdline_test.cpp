// The command line as a user meets it: the usage text, the errors that end
// a run before any command, and which switch arguments count as what.
#include <string>
#include <vector>

#include "cli/harness.h"

namespace cli {
namespace {

class CmdLine : public EmptyDrives {};

TEST_P(CmdLine, NoArgumentsShowsBannerAndUsage) {
    Result r = ramix({}, opts());
    EXPECT_EQ(r.err, banner(build()) + usagetext());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
}

// /T with other than one path answers with the usage text; /SILENT, given
// before, silences none of it.
TEST_P(CmdLine, UsageFromTotalsIsNotSilenced) {
    for (const Args& args : {Args{"/SILENT", "/T"}, Args{"/T", "/SILENT", "A:\\", "C:\\"}}) {
        SCOPED_TRACE(args[1]);
        Result r = ramix(args, opts());
        EXPECT_EQ(r.err, banner(build()) + usagetext());
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
    }
}

struct Failure {
    const char* what;
    Args args;
    const char* message;
};

const Failure kFailures[] = {
    {"unknown switch", {"/X"}, "Unrecognized switch: X"},
    {"unknown name kept as written", {"/xyz", "A:\\"}, "Unrecognized switch: xyz"},
    {"names are whole", {"/DA", "A:\\"}, "Unrecognized switch: DA"},
    {"unknown after known ones", {"/A/q/ZZ", "A:\\"}, "Unrecognized switch: ZZ"},
    {"CALL only as a whole argument", {"/CALL/A", "A:\\"}, "Unrecognized switch: CALL"},
    {"third path", {"A:\\", "B", "C"}, "Incorrect number of parameters"},
    {"switch before the third path comes first", {"A:\\", "B", "/Y", "C"}, "Unrecognized switch: Y"},
    {"third path ends the loop", {"A:\\", "B", "C", "/Y"}, "Incorrect number of parameters"},
    {"path switch words only after the arguments", {"A:\\/Y", "/Z"}, "Unrecognized switch: Z"},
    {"copy and delete", {"/C", "/D", "A:\\"}, "Cannot do more than one command at a time"},
    {"totals and archive", {"/T", "/ARC", "A:\\"}, "Cannot do more than one command at a time"},
    {"call and copy", {"/CALL", "m", "/C", "A:\\"}, "Cannot do more than one command at a time"},
    {"two commands in one argument", {"/d/c", "A:\\"}, "Cannot do more than one command at a time"},
    {"before macro and totals", {"/BEFORE", "x", "/T", "A:\\"}, "Cannot do more than one command at a time"},
    {"command behind a path", {"A:\\/T", "/C"}, "Cannot do more than one command at a time"},
    {"unknown word behind a path before the command check", {"/C", "/D", "A:\\/X"}, "Unrecognized switch: X"},
    {"silent unknown switch", {"/SILENT", "/X"}, "Unrecognized switch: X"},
    {"silent two commands", {"/SILENT", "/C", "/D", "A:\\"}, "Cannot do more than one command at a time"},
    {"silent display without path", {"/SILENT"}, "pathname missing for tree display"},
    {"switches only", {"/A"}, "pathname missing for tree display"},
};

TEST_P(CmdLine, FailuresEndTheRunWithOneMessage) {
    for (const Failure& f : kFailures) {
        SCOPED_TRACE(f.what);
        Result r = ramix(f.args, opts());
        EXPECT_EQ(r.err, banner(build()) + "ramix: " + f.message + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
    }
}

// Messages show what a user typed or a file is called with control
// characters escaped, and whole, however long it is.
TEST_P(CmdLine, MessagesShowArgumentsSafely) {
    const std::string huge(100 * 1024, 'X');
    const std::string e100 = [] {
        std::string s;
        for (int i = 0; i < 100; ++i) s += "\xc3\xa9";  // é
        return s;
    }();
    mkdir("a/" + e100);
    struct Case {
        const char* what;
        Args args;
        std::string out;
        std::string message;
        int status;
    };
    const Case cases[] = {
        {"escape and bell in a switch", {"/X\x1b[2J\x07"}, "", "Unrecognized switch: X\\x1b[2J\\x07", 1},
        {"a switch of 100 KB", {"/" + huge}, "", "Unrecognized switch: " + huge, 1},
        {"a path of 100 KB", {"A:\\" + huge}, "", "path is longer than 63 characters: A:\\" + huge, 1},
        {"a macro with an escape", {"/CALL", std::string(64, 'm') + "\x1b", "A:\\"}, "",
         "macro is longer than 63 characters: " + std::string(64, 'm') + "\\x1b", 1},
        {"a name left out", {"A:\\"}, "A:\\\n",
         "left out, path longer than 63 characters: A:\\" + e100 + "\\" +
             "\nramix: passed over 1 entry beyond 63 characters",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Result r = ramix(c.args, opts());
        EXPECT_EQ(r.err, banner(build()) + "ramix: " + c.message + "\n");
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status);
    }
}

// The three spellings of the same switches give the same listing: A: holds
// a file, a directory and a hidden directory (a plain one where the file
// system has no extended attributes, which still tests /A and /DIR).
TEST_P(CmdLine, CombinedAndLowerCaseSwitchesAct) {
    file("a/F.TXT");
    mkdir("a/SUB");
    mkdir("a/HID");
    dosattrib("a/HID", "0x2");
    const std::string want = "A:\\\t<DIR>\nA:\\F.TXT\nA:\\SUB\t<DIR>\nA:\\HID\t<DIR>\n";
    for (const Args& args : {Args{"/A", "/H", "/DIR", "A:\\"}, Args{"/a/h/dir", "A:\\"},
                             Args{"//A", "/", "A:\\//h/dIr"}}) {
        SCOPED_TRACE(args[0]);
        Result r = ramix(args, opts());
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(r.err, banner(build()));
        EXPECT_EQ(r.status, 0);
    }
}

// Arguments that pass the command line and reach a command.
TEST_P(CmdLine, AcceptedArguments) {
    mkdir("c/-A");
    struct Case {
        const char* what;
        Args args;
        const char* out;
    };
    const Case cases[] = {
        {"a lone slash changes nothing", {"/", "A:\\"}, "A:\\\n"},
        {"a leading dash is a path", {"-A"}, "C:\\-A\n"},
        {"quiet and silent leave the listing", {"/QUIET", "/SILENT", "A:\\"}, "A:\\\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Result r = ramix(c.args, opts());
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, banner(build()));
        EXPECT_EQ(r.status, 0);
    }
}

// Commands that the one-command check lets through. What the command then
// does is its own business; only the command line's verdict is looked at.
TEST_P(CmdLine, OneCommandWithItsModifiersPasses) {
    for (const Args& args : {Args{"/D", "/YES", "/Q", "A:\\"}, Args{"/call", "m", "/BAT", "A:\\"},
                             Args{"/BAT", "A:\\", "/CALL"}}) {
        SCOPED_TRACE(args[0]);
        Result r = ramix(args, opts());
        EXPECT_BANNER(build(), r);
        EXPECT_EQ(r.err.find("Cannot do more"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Unrecognized"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("number of"), std::string::npos) << r.err;
    }
}

// Help and version asked for as the only argument are answers, not errors:
// standard output, status 0. Anywhere else they, and every other word
// beginning with "--", are refused as unknown switches, in their turn
// among the arguments, while "/?" keeps its old message.
TEST_P(CmdLine, HelpVersionAndDoubleDashWords) {
    // The usage text as the systems print it, then the program's own lines.
    const std::string help = banner(build()) + usagetext() +
                             "\n\tMore switches:\n"
                             "\t   /I    (display) List each file's size, date and time, then totals\n"
                             "\t   /DEBUG (ramix-os2 only) Trace the path handling\n"
                             "\t   /SILENT still writes the banner and the errors that end the run.\n"
                             "\n\tSettings (environment variables, the defaults shown):\n"
                             "\t   RAMIX_DRIVES=C=/      Drive letters and their host folders, as in\n"
                             "\t                         C=/home/me;D=/mnt/data:\\DIR (D:'s current dir)\n"
                             "\t   RAMIX_THREADS=auto    Threads that read directories ahead: 0-256\n"
                             "\t   RAMIX_KEEP_MIB=64     MiB of listings kept for the walk: 0-4096\n"
                             "\t   RAMIX_PROGRESS_AFTER=1000  Milliseconds before a copy shows progress\n"
                             "\n\tThe manual: man ramix\n";
    const std::string refused = "ramix: Unrecognized switch: ";
    const std::string hint = " (try ramix --help)\n";
    struct Case {
        const char* what;
        Args args;
        std::string out;
        std::string err;  // after the banner, when status is 1
        int status;
    };
    const Case cases[] = {
        {"--help", {"--help"}, help, "", 0},
        {"/?", {"/?"}, help, "", 0},
        {"--version", {"--version"}, banner(build()), "", 0},
        {"an unknown word", {"--frob"}, "", refused + "--frob" + hint, 1},
        {"a bare --", {"--"}, "", refused + "--" + hint, 1},
        {"case matters", {"--HELP"}, "", refused + "--HELP" + hint, 1},
        {"no value", {"--help=all"}, "", refused + "--help=all" + hint, 1},
        {"help not alone", {"--help", "A:\\"}, "", refused + "--help" + hint, 1},
        {"version not alone", {"A:\\", "--version"}, "", refused + "--version" + hint, 1},
        {"/? not alone", {"A:\\", "/?"}, "", refused + "?\n", 1},
        {"refused in its turn", {"/A", "--x", "/Y"}, "", refused + "--x" + hint, 1},
        {"after a bad switch", {"/Y", "--x"}, "", refused + "Y\n", 1},
        {"shown safely", {"--\x1b[2J"}, "", refused + "--\\x1b[2J" + hint, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Result r = ramix(c.args, opts());
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.status == 0 ? "" : banner(build()) + c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

// Help needs no working drive map, and help that can't be written is no
// success.
TEST_P(CmdLine, HelpWithoutDrivesAndWithoutRoom) {
    Options broken = opts();
    broken.env = {{"RAMIX_DRIVES", ""}};
    for (const char* arg : {"--help", "/?", "--version"}) {
        SCOPED_TRACE(arg);
        Result r = ramix({arg}, broken);
        EXPECT_EQ(r.out.substr(0, banner(build()).size()), banner(build()));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);

        Options full = opts();
        full.outfile = "/dev/full";
        r = ramix({arg}, full);
        EXPECT_EQ(r.err, "ramix: could not write standard output: No space left on device\n");
        EXPECT_EQ(r.status, 1);
    }
}

// A path that begins with "--" is still a path when written so that it
// doesn't, and a macro's text is never looked at as a switch.
TEST_P(CmdLine, DoubleDashNamesAsPathsAndMacros) {
    mkdir("c/--X");
    file("c/--X/F");
    struct Case {
        const char* what;
        Args args;
        const char* out;
    };
    const Case cases[] = {
        {"relative", {".\\--X", "/A"}, "C:\\.\\--X\\F\n"},
        {"whole", {"C:\\--X", "/DIR"}, "C:\\--X\t<DIR>\n"},
        {"macro", {"C:\\--X", "/CALL", "--$f", "/BAT"}, "--F\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Result r = ramix(c.args, opts());
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, banner(build()));
        EXPECT_EQ(r.status, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, CmdLine, ::testing::ValuesIn(kBuilds), buildname);

using DosCmdLine = CmdLine;

TEST_P(DosCmdLine, HasNoDebugSwitch) {
    for (const char* name : {"DEBUG", "debug"}) {
        Result r = ramix({std::string("/") + name, "A:\\"}, opts());
        EXPECT_EQ(r.err, banner(build()) + "ramix: Unrecognized switch: " + name + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Dos, DosCmdLine, ::testing::Values("ramix-dos"), buildname);

// The OS/2 build's trace shows the masks as the command line gave them,
// before the implied switches are added.
using Os2Masks = CmdLine;

TEST_P(Os2Masks, TraceShowsMasksAsGiven) {
    struct Case {
        Args args;
        const char* sw1;
        const char* sw2;
    };
    const Case cases[] = {
        {{"/DEBUG", "A:\\"}, "0000", "8000"},
        {{"/debug", "A:\\"}, "0000", "8000"},
        {{"/DEBUG", "/DATE", "A:\\"}, "0100", "8000"},  // /O comes later
        {{"/DEBUG", "/I", "A:\\"}, "8000", "8000"},     // /A comes later
        {{"/DEBUG", "/T", "A:\\"}, "2000", "8000"},
        {{"/DEBUG", "/a/h/dir", "A:\\"}, "1003", "8000"},
        {{"/DEBUG", "/A", "/H", "/DIR", "A:\\"}, "1003", "8000"},
        {{"/DEBUG", "//A", "/", "A:\\"}, "0001", "8000"},
        {{"/DEBUG", "/V", "/U", "/O", "/YES", "A:\\"}, "02C4", "8000"},
        {{"/DEBUG", "/D", "/YES", "/Q", "A:\\"}, "0098", "8000"},
        {{"/DEBUG", "/BAT", "/call", "m", "A:\\"}, "4401", "8000"},
        {{"/DEBUG", "/BAT", "/BEFORE", "/H", "A:\\"}, "4400", "8000"},  // the macro is "/H"
        {{"/DEBUG", "/BAT", "/After", "x", "A:\\"}, "4400", "8000"},
        {{"/DEBUG", "/BAT", "A:\\", "/CALL"}, "4401", "8000"},
        {{"/DEBUG", "/QUIET", "A:\\"}, "0000", "8001"},
        {{"/DEBUG", "/SILENT", "A:\\"}, "0000", "8002"},
        {{"/DEBUG", "A:\\/A/dir"}, "1001", "8000"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        Result r = ramix(c.args, opts());
        EXPECT_BANNER(build(), r);
        Trace t = parsetrace(r.out);
        ASSERT_TRUE(t.found) << r.out;
        EXPECT_EQ(t.in, "A:\\");
        EXPECT_EQ(t.sw1, c.sw1);
        EXPECT_EQ(t.sw2, c.sw2);
    }
}

INSTANTIATE_TEST_SUITE_P(Os2, Os2Masks, ::testing::Values("ramix-os2"), buildname);

}  // namespace
}  // namespace cli
