// The tree delete: the YES dialogue, the order and messages of the walk,
// what is left and reported, the per-file question of /Q, and that nothing
// outside the tree is ever touched, on real trees.
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/harness.h"

namespace cli {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

const std::string kPrompt = "Are you sure you want to delete C:\\T\\*.*? [NO]: ";
const std::string kAgain = "\nYou must type YES to delete the tree\nAre you sure? [NO]:";

class Delete : public BuildTree {
protected:
    Options opts(const std::string& input = "") const {
        Options o = drives("C");
        o.input = input;
        return o;
    }

    // T holds two files, the empty SUB2 and SUB1 with a file and DEEP below.
    void maketree() {
        file("c/T/A.TXT", 10);
        file("c/T/B.TXT", 20);
        file("c/T/SUB1/X.TXT", 30);
        file("c/T/SUB1/DEEP/Y.TXT", 40);
        mkdir("c/T/SUB2");
    }

};

const Lines kWholeTree = {
    "Deleting file: C:\\T\\A.TXT",
    "Deleting file: C:\\T\\B.TXT",
    "Deleting directory: C:\\T\\SUB2",
    "Deleting file: C:\\T\\SUB1\\X.TXT",
    "Deleting file: C:\\T\\SUB1\\DEEP\\Y.TXT",
    "Deleting directory: C:\\T\\SUB1\\DEEP",
    "Deleting directory: C:\\T\\SUB1",
    "Deleting directory: C:\\T",
};

const std::vector<std::string> kUntouched = {"A.TXT", "B.TXT", "SUB1/", "SUB1/DEEP/", "SUB1/DEEP/Y.TXT",
                                             "SUB1/X.TXT", "SUB2/"};

// Each directory's files, then each subdirectory completely (the last one
// found first, as the walk goes), then the directory itself. /QUIET and
// /SILENT leave the work as it is and only take the messages away.
TEST_P(Delete, OrderAndMessages) {
    for (const char* quiet : {"", "/QUIET", "/SILENT"}) {
        SCOPED_TRACE(quiet);
        maketree();
        Args args = {"/D", "/YES", "C:\\T"};
        if (*quiet) args.push_back(quiet);
        Result r = ramix(args, opts());
        EXPECT_EQ(r.out, *quiet ? "" : joined(kWholeTree));
        EXPECT_EQ(r.err, banner(build()));
        EXPECT_EQ(r.status, 0);
        EXPECT_FALSE(exists("c/T"));
    }
}

// The replies that go ahead: the three letters of YES in any case, also
// on a last line without its line end.
TEST_P(Delete, RepliesThatProceed) {
    for (const char* reply : {"yes\n", "Yes\n", "YES\n", "yEs\n", "YES"}) {
        SCOPED_TRACE(reply);
        maketree();
        Result r = ramix({"/D", "C:\\T"}, opts(reply));
        EXPECT_EQ(r.err, banner(build()) + kPrompt);
        EXPECT_EQ(r.out, joined(kWholeTree));
        EXPECT_EQ(r.status, 0);
        EXPECT_FALSE(exists("c/T"));
    }
}

// No, an empty line and the end of the input end the run before anything
// is removed; so does Ctrl-Break while the dialogue waits.
TEST_P(Delete, RepliesThatAbort) {
    maketree();
    for (const char* reply : {"no\n", "NO\n", "No\n", "\n", "", "\nyes\n"}) {
        SCOPED_TRACE(::testing::PrintToString(reply));
        Result r = ramix({"/D", "C:\\T"}, opts(reply));
        EXPECT_EQ(r.err, banner(build()) + kPrompt + "ramix: abort\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(below("c/T"), kUntouched);
    }
    // The end of input on a pipe that the reader closes while it waits.
    Options closed = opts();
    closed.inputafter = kPrompt;
    Result c = ramix({"/D", "C:\\T"}, closed);
    EXPECT_EQ(c.err, banner(build()) + kPrompt + "ramix: abort\n");
    EXPECT_EQ(c.status, 1);

    Options o = opts();
    o.inputafter = kPrompt;
    o.whenshown = [](int pid) { ::kill(pid, SIGINT); };
    Result r = ramix({"/D", "C:\\T"}, o);
    EXPECT_EQ(r.err, banner(build()) + kPrompt + "ramix: interrupted via Ctrl-Break\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(below("c/T"), kUntouched);
}

// Anything else asks again and reads a new reply: blanks around YES, a
// part of it, other words, characters the comparison doesn't skip, and
// lines longer than the reply buffer, whose rest is dropped rather than
// read as the next reply (here it would be YES).
TEST_P(Delete, RepliesThatAskAgain) {
    maketree();
    const std::string x41(41, 'x');
    const std::vector<std::string> replies = {
        " YES", "YES ", "Y", "YE", "YESS", "maybe", "yes please", "\tYES", "YES\r", std::string("YES\0", 4),
        x41,                            // fills the buffer exactly
        x41 + "YES",                    // the rest would be YES
        std::string(97, 'x') + "YES",   // 100 characters
        std::string(100, 'Y'),
    };
    for (const std::string& reply : replies) {
        SCOPED_TRACE(::testing::PrintToString(reply));
        Result r = ramix({"/D", "C:\\T"}, opts(reply + "\nno\n"));
        EXPECT_EQ(r.err, banner(build()) + kPrompt + kAgain + "ramix: abort\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(below("c/T"), kUntouched);
    }
    // Two wrong replies, then the end of the input.
    Result twice = ramix({"/D", "C:\\T"}, opts("Y\nYE\n"));
    EXPECT_EQ(twice.err, banner(build()) + kPrompt + kAgain + kAgain + "ramix: abort\n");
    EXPECT_EQ(below("c/T"), kUntouched);
    // A new reply that is YES goes ahead, after a long line too.
    Result then = ramix({"/D", "C:\\T"}, opts(x41 + "YES\nyes\n"));
    EXPECT_EQ(then.err, banner(build()) + kPrompt + kAgain);
    EXPECT_EQ(then.status, 0);
    EXPECT_FALSE(exists("c/T"));
}

// /YES asks nothing and reads nothing.
TEST_P(Delete, YesSwitchSkipsTheDialogue) {
    maketree();
    Result r = ramix({"/D", "/YES", "C:\\T"}, opts("no\n"));
    EXPECT_EQ(r.err, banner(build()));
    EXPECT_EQ(r.out, joined(kWholeTree));
    EXPECT_FALSE(exists("c/T"));
}

// A read-only file stays and is reported, and so is every directory above
// it, up to the top of the tree; its siblings go. The reports carry no
// "ramix: " prefix; /QUIET keeps them, /SILENT drops them too.
TEST_P(Delete, WhatCannotBeRemovedIsReported) {
    for (const char* quiet : {"", "/QUIET", "/SILENT"}) {
        SCOPED_TRACE(quiet);
        file("c/T/A.TXT");
        file("c/T/SUB/RO.TXT");
        file("c/T/SUB/OK.TXT");
        mkdir("c/T/OTHER");
        chmod("c/T/SUB/RO.TXT", 0444);
        Args args = {"/D", "/YES", "C:\\T"};
        if (*quiet) args.push_back(quiet);
        Result r = ramix(args, opts());
        Lines out = {
            "Deleting file: C:\\T\\A.TXT",       "Deleting file: C:\\T\\SUB\\OK.TXT",
            "Deleting file: C:\\T\\SUB\\RO.TXT", "Deleting directory: C:\\T\\SUB",
            "Deleting directory: C:\\T\\OTHER",  "Deleting directory: C:\\T",
        };
        EXPECT_EQ(r.out, *quiet ? "" : joined(out));
        std::string reports = "Could not delete file: C:\\T\\SUB\\RO.TXT (read-only)\n"
                              "Could not delete directory: C:\\T\\SUB (not empty)\n"
                              "Could not delete directory: C:\\T (not empty)\n";
        EXPECT_EQ(r.err, banner(build()) + (std::string(quiet) == "/SILENT" ? "" : reports));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(below("c/T"), (std::vector<std::string>{"SUB/", "SUB/RO.TXT"}));
        chmod("c/T/SUB/RO.TXT", 0644);
        std::filesystem::remove_all(path("c/T"));
    }
}

// Hidden files are visited only with /H; without it the hidden file keeps
// its directory, which is reported. System files are never visited.
TEST_P(Delete, HiddenAndSystemFilesKeepTheirDirectories) {
    file("c/T/H/HID.TXT");
    file("c/T/S/SYS.TXT");
    if (!dosattrib("c/T/H/HID.TXT", "0x22") || !dosattrib("c/T/S/SYS.TXT", "0x24"))
        GTEST_SKIP() << "no extended attributes here";
    Result r = ramix({"/D", "/YES", "C:\\T"}, opts());
    EXPECT_EQ(r.out, joined({"Deleting directory: C:\\T\\S", "Deleting directory: C:\\T\\H",
                             "Deleting directory: C:\\T"}));
    EXPECT_EQ(r.err, banner(build()) + "Could not delete directory: C:\\T\\S (not empty)\n" +
                         "Could not delete directory: C:\\T\\H (not empty)\n" +
                         "Could not delete directory: C:\\T (not empty)\n");
    EXPECT_EQ(below("c/T"), (std::vector<std::string>{"H/", "H/HID.TXT", "S/", "S/SYS.TXT"}));

    Result h = ramix({"/D", "/YES", "/H", "C:\\T"}, opts());
    EXPECT_EQ(h.out, joined({"Deleting directory: C:\\T\\S", "Deleting file: C:\\T\\H\\HID.TXT",
                             "Deleting directory: C:\\T\\H", "Deleting directory: C:\\T"}));
    EXPECT_EQ(h.err, banner(build()) + "Could not delete directory: C:\\T\\S (not empty)\n" +
                         "Could not delete directory: C:\\T (not empty)\n");
    EXPECT_EQ(below("c/T"), (std::vector<std::string>{"S/", "S/SYS.TXT"}));
}

// A wildcard narrower than *.* removes only the files it matches, but
// every directory is still attempted: the ones left empty go, the others
// are reported up to the top.
TEST_P(Delete, NarrowerWildcard) {
    file("c/T/A.BAK");
    file("c/T/A.TXT");
    file("c/T/MIXED/B.BAK");
    file("c/T/MIXED/B.TXT");
    file("c/T/ONLY/C.BAK");
    mkdir("c/T/EMPTY");
    Result r = ramix({"/D", "/YES", "C:\\T\\*.BAK"}, opts());
    EXPECT_EQ(r.out, joined({
                         "Deleting file: C:\\T\\A.BAK",
                         "Deleting file: C:\\T\\ONLY\\C.BAK",
                         "Deleting directory: C:\\T\\ONLY",
                         "Deleting file: C:\\T\\MIXED\\B.BAK",
                         "Deleting directory: C:\\T\\MIXED",
                         "Deleting directory: C:\\T\\EMPTY",
                         "Deleting directory: C:\\T",
                     }));
    EXPECT_EQ(r.err, banner(build()) + "Could not delete directory: C:\\T\\MIXED (not empty)\n" +
                         "Could not delete directory: C:\\T (not empty)\n");
    EXPECT_EQ(below("c/T"), (std::vector<std::string>{"A.TXT", "MIXED/", "MIXED/B.TXT"}));

    // The dialogue names the tree with its wildcard.
    Result asked = ramix({"/D", "C:\\T\\*.TXT"}, opts("no\n"));
    EXPECT_EQ(asked.err, banner(build()) + "Are you sure you want to delete C:\\T\\*.TXT? [NO]: ramix: abort\n");
}

// A drive's root: its files and subdirectories go, the root itself is
// never attempted and prints nothing.
TEST_P(Delete, DriveRootIsNeverAttempted) {
    file("c/R.TXT");
    file("c/SUB/X.TXT");
    Result r = ramix({"/D", "/YES", "C:\\"}, opts());
    EXPECT_EQ(r.out, joined({"Deleting file: C:\\R.TXT", "Deleting file: C:\\SUB\\X.TXT",
                             "Deleting directory: C:\\SUB"}));
    EXPECT_EQ(r.err, banner(build()));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(below("c"), std::vector<std::string>{});
}

// Without a path the tree is the current directory: the dialogue names
// it, what it holds goes, and the directory itself is refused and
// reported. A second path changes nothing.
TEST_P(Delete, CurrentDirectoryIsRefused) {
    for (const Args& paths : {Args{}, Args{"C:\\OTHER"}}) {
        SCOPED_TRACE(paths.empty() ? "no path" : "a second path");
        file("c/WORK/W.TXT");
        file("c/WORK/SUB/X.TXT");
        file("c/OTHER/O.TXT");
        Options o = opts("yes\n");
        o.cwd = path("c/WORK");
        Args args = {"/D"};
        if (!paths.empty()) args = {"/D", "C:\\WORK", paths[0]};
        Result r = ramix(args, o);
        EXPECT_EQ(r.err, banner(build()) + "Are you sure you want to delete C:\\WORK\\*.*? [NO]: " +
                             "Could not delete directory: C:\\WORK (current directory of a drive)\n");
        EXPECT_EQ(r.out, joined({"Deleting file: C:\\WORK\\W.TXT", "Deleting file: C:\\WORK\\SUB\\X.TXT",
                                 "Deleting directory: C:\\WORK\\SUB", "Deleting directory: C:\\WORK"}));
        // The current directory, empty now, could not go: left undone.
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(below("c/WORK"), std::vector<std::string>{});
        EXPECT_EQ(below("c/OTHER"), std::vector<std::string>{"O.TXT"});
    }
}

// /Q asks before each file, on standard output, and reads one character
// at a time: a line can answer several questions, anything but Y, N, A and
// Q is passed over, "yes" is its first letter. Directories are never
// asked about; one whose files were declined stays and is reported.
TEST_P(Delete, QueryAsksForEachFile) {
    for (const char* f : {"F1", "F2", "F3", "F4", "F5"}) file(std::string("c/T/") + f);
    auto q = [](const char* f) { return std::string("Delete file C:\\T\\") + f + "? (Y/N/A/Q): "; };
    Result r = ramix({"/D", "/YES", "/Q", "C:\\T"}, opts("yn\nxY\n  N\nyes\n"));
    EXPECT_EQ(r.out, q("F1") + "YES\nDeleting file: C:\\T\\F1\n" + q("F2") + "NO\n" + q("F3") +
                         "YES\nDeleting file: C:\\T\\F3\n" + q("F4") + "NO\n" + q("F5") +
                         "YES\nDeleting file: C:\\T\\F5\n" + "Deleting directory: C:\\T\n");
    EXPECT_EQ(r.err, banner(build()) + "Could not delete directory: C:\\T (not empty)\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(below("c/T"), (std::vector<std::string>{"F2", "F4"}));

    // After the dialogue: its line is the dialogue's, the next ones the
    // questions'.
    Result both = ramix({"/D", "/Q", "C:\\T"}, opts("yes\nYN\n"));
    EXPECT_EQ(both.err, banner(build()) + kPrompt + "Could not delete directory: C:\\T (not empty)\n");
    EXPECT_EQ(both.out, q("F2") + "YES\nDeleting file: C:\\T\\F2\n" + q("F4") + "NO\n" +
                            "Deleting directory: C:\\T\n");
    EXPECT_EQ(below("c/T"), std::vector<std::string>{"F4"});
}

// The answer A says yes to this file and to every later one without
// asking; the directories go as usual.
TEST_P(Delete, QueryAnswerAllStopsTheQuestions) {
    maketree();
    for (const char* all : {"a\n", "A"}) {
        SCOPED_TRACE(all);
        Result r = ramix({"/D", "/YES", "/Q", "C:\\T"}, opts(std::string("n") + all));
        Lines out = kWholeTree;
        out[0] = "Delete file C:\\T\\A.TXT? (Y/N/A/Q): NO";
        out.insert(out.begin() + 1, "Delete file C:\\T\\B.TXT? (Y/N/A/Q): ALL");
        EXPECT_EQ(r.out, joined(out));
        EXPECT_EQ(r.err, banner(build()) + "Could not delete directory: C:\\T (not empty)\n");
        EXPECT_EQ(below("c/T"), std::vector<std::string>{"A.TXT"});
        std::filesystem::remove_all(path("c/T"));
        maketree();
    }
}

// Q ends the run at once with "exit"; so does the end of the input, and
// Ctrl-Break while the question waits ends it as interrupted. What was
// removed before stays removed, nothing after is touched.
TEST_P(Delete, QueryQuitAndEndOfInput) {
    maketree();
    const std::string qa = "Delete file C:\\T\\A.TXT? (Y/N/A/Q): ";
    const std::string qb = "Delete file C:\\T\\B.TXT? (Y/N/A/Q): ";
    struct Case {
        const char* what;
        std::string input;
        std::string out;
        std::string err;
    } cases[] = {
        {"quit", "yq\n", qa + "YES\nDeleting file: C:\\T\\A.TXT\n" + qb + "QUIT\n", "ramix: exit\n"},
        {"Quit", "Q", qa + "QUIT\n", "ramix: exit\n"},
        {"end of input", "y\n", qa + "YES\nDeleting file: C:\\T\\A.TXT\n" + qb + "\n", "ramix: exit\n"},
        {"no input", "", qa + "\n", "ramix: exit\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Options o = opts(c.input);
        if (c.input.empty()) o.inputafter = qa;
        Result r = ramix({"/D", "/YES", "/Q", "/V", "C:\\T"}, o);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, banner(build()) + c.err);
        EXPECT_EQ(r.status, 1);
        std::vector<std::string> rest = kUntouched;
        if (c.out.find("Deleting file: C:\\T\\A.TXT") != std::string::npos) rest.erase(rest.begin());
        EXPECT_EQ(below("c/T"), rest);
        if (!fs::exists(path("c/T/A.TXT"))) file("c/T/A.TXT", 10);
    }
    Options o = opts();
    o.inputafter = qa;
    o.whenshown = [](int pid) { ::kill(pid, SIGINT); };
    Result r = ramix({"/D", "/YES", "/Q", "C:\\T"}, o);
    EXPECT_EQ(r.out, qa);
    EXPECT_EQ(r.err, banner(build()) + "ramix: interrupted via Ctrl-Break\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(below("c/T"), kUntouched);
}

// Links inside the tree are system entries: never followed, never
// removed, and their directories stay, reported. Whatever they point to,
// outside the drive or elsewhere on it, is left whole.
TEST_P(Delete, LinksInTheTreeAreNeverFollowed) {
    file("outside/SECRET.TXT", 5);
    file("outside/SUB/DEEP.TXT", 5);
    file("c/KEEP/K.TXT", 5);
    file("c/T/A.TXT");
    mkdir("c/T/L");
    symlink(path("outside"), "c/T/L/OUT");
    symlink(path("c/KEEP"), "c/T/L/KEEP");
    symlink(path("outside/SECRET.TXT"), "c/T/L/FILE.TXT");
    Result r = ramix({"/D", "/YES", "/H", "C:\\T"}, opts());
    EXPECT_EQ(r.out, joined({"Deleting file: C:\\T\\A.TXT", "Deleting directory: C:\\T\\L",
                             "Deleting directory: C:\\T"}));
    EXPECT_EQ(r.err, banner(build()) + "Could not delete directory: C:\\T\\L (not empty)\n" +
                         "Could not delete directory: C:\\T (not empty)\n" + "ramix: passed over 3 symbolic links\n");
    EXPECT_EQ(below("outside"), (std::vector<std::string>{"SECRET.TXT", "SUB/", "SUB/DEEP.TXT"}));
    EXPECT_EQ(below("c/KEEP"), std::vector<std::string>{"K.TXT"});
    EXPECT_EQ(below("c/T"), (std::vector<std::string>{"L/", "L/FILE.TXT", "L/KEEP", "L/OUT"}));
}

// A subdirectory swapped for a link after the tree was built, while /Q
// waits for the answer about an earlier file: the real directory moved out
// of the drive with the link pointing to it, or moved elsewhere on the
// drive with the link pointing out of it. The walk holds the directory and
// follows it where it went, as rm -rf does; the link is never passed
// through, so nothing that the link leads to goes.
TEST_P(Delete, DirectorySwappedForALinkWhileTheQuestionWaits) {
    struct Swap {
        const char* what;
        std::string movedto;  // where the real SUB goes
        std::string target;   // what the link in its place points to
    } swaps[] = {
        {"moved out, the link to it", "outside/SUB", "outside/SUB"},
        {"moved on the drive, the link out", "c/MOVED", "outside/SUB"},
        {"moved out, the link to its parent", "outside/SUB", "outside"},
    };
    for (const Swap& s : swaps) {
        SCOPED_TRACE(s.what);
        file("c/T/A.TXT");
        file("c/T/SUB/S1.TXT", 5);
        file("c/T/SUB/DEEP/S2.TXT", 5);
        file("outside/O.TXT", 5);
        if (s.movedto != "outside/SUB") {
            // What the link leads to has the same names as what it replaced.
            file("outside/SUB/S1.TXT", 5);
            file("outside/SUB/DEEP/S2.TXT", 5);
        }
        Options o = opts("a\n");
        o.inputafter = "Delete file C:\\T\\A.TXT? (Y/N/A/Q): ";
        o.whenshown = [&](int) {
            ASSERT_EQ(::rename(path("c/T/SUB").c_str(), path(s.movedto).c_str()), 0);
            symlink(path(s.target), "c/T/SUB");
        };
        Result r = ramix({"/D", "/YES", "/Q", "C:\\T"}, o);
        // The walk goes on in the directories it opened before the swap,
        // wherever they are now, and empties them; the name SUB in T is
        // the link now, a system entry, so SUB itself stays.
        EXPECT_EQ(r.out, joined({"Delete file C:\\T\\A.TXT? (Y/N/A/Q): ALL", "Deleting file: C:\\T\\A.TXT",
                                 "Deleting file: C:\\T\\SUB\\S1.TXT", "Deleting file: C:\\T\\SUB\\DEEP\\S2.TXT",
                                 "Deleting directory: C:\\T\\SUB\\DEEP", "Deleting directory: C:\\T\\SUB",
                                 "Deleting directory: C:\\T"}));
        EXPECT_EQ(r.err, banner(build()) + "Could not delete directory: C:\\T\\SUB (hidden or system)\n" +
                             "Could not delete directory: C:\\T (not empty)\n");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(below(s.movedto), std::vector<std::string>{});
        if (s.movedto == "outside/SUB")
            EXPECT_EQ(below("outside"), (std::vector<std::string>{"O.TXT", "SUB/"}));
        else
            EXPECT_EQ(below("outside"),
                      (std::vector<std::string>{"O.TXT", "SUB/", "SUB/DEEP/", "SUB/DEEP/S2.TXT", "SUB/S1.TXT"}));
        EXPECT_EQ(below("c/T"), std::vector<std::string>{"SUB"});
        std::filesystem::remove_all(path("c"));
        std::filesystem::remove_all(path("outside"));
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, Delete, ::testing::ValuesIn(kBuilds), buildname);

}  // namespace
}  // namespace cli
