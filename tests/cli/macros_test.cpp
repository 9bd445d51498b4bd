// The macro command: what each "$" sequence gives, the order of the
// command lines, /BAT, the echo, and how each line reaches the command
// interpreter. The interpreter is testsh, which records how it was started
// and runs nothing.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/harness.h"
#include "unit/support/proc_watch.h"

namespace cli {
namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

const std::string kTestsh = RAMIX_TESTSH;

// One start of testsh: VERIFY as it found it, and its arguments.
struct Start {
    std::string verify;
    std::vector<std::string> argv;
};

std::vector<Start> readlog(const std::string& file) {
    std::vector<Start> starts;
    std::ifstream in(file, std::ios::binary);
    std::string record;
    while (std::getline(in, record)) {
        Start start;
        std::size_t pos = 0;
        for (bool first = true; pos < record.size(); first = false) {
            std::size_t end = record.find('\x1f', pos);
            if (end == std::string::npos) end = record.size();
            std::string field = record.substr(pos, end - pos);
            if (first)
                start.verify = field;
            else
                start.argv.push_back(field);
            pos = end + 1;
        }
        starts.push_back(start);
    }
    return starts;
}

// The command lines that testsh was given, after checking that each came
// as {interpreter, "/c", line}.
std::vector<std::string> linesrun(const std::vector<Start>& starts, const std::string& interpreter) {
    std::vector<std::string> out;
    for (const Start& s : starts) {
        EXPECT_EQ(s.argv.size(), 3u);
        if (s.argv.size() != 3) continue;
        EXPECT_EQ(s.argv[0], interpreter);
        EXPECT_EQ(s.argv[1], "/c");
        out.push_back(s.argv[2]);
    }
    return out;
}

std::string interpretername(const std::string& build) {
    return build == "ramix-dos" ? "command.com" : "cmd.exe";
}

// The source tree: C:\SRC holds the empty file E.TXT and the directory
// SUB, which holds A.C of 5 bytes. Drive D: has DST. The walk visits
// SRC, E.TXT, SUB, A.C, then leaves SUB and SRC.
class Macros : public BuildTree {
protected:
    void SetUp() override {
        BuildTree::SetUp();
        file("c/SRC/E.TXT", 0);
        file("c/SRC/SUB/A.C", 5);
        mkdir("d/DST");
    }

    std::string log() const { return path("log"); }
    std::vector<Start> starts() const { return readlog(log()); }

    // testsh is the interpreter; the current directory is C:\ unless
    // another folder of drive C is named.
    Options opts(const Env& more = {}, const std::string& cwd = "c") const {
        Options o = drives("CD", cwd);
        o.env.emplace_back("COMSPEC", kTestsh);
        o.env.emplace_back("TESTSH_LOG", log());
        o.env.insert(o.env.end(), more.begin(), more.end());
        return o;
    }
};

// With /BAT each expanded line goes to standard output, nothing to
// standard error, and nothing is run.
TEST_P(Macros, BatWritesTheExpandedLines) {
    const std::string a = "C:\\SRC\\SUB\\A.C";
    struct Case {
        const char* what;
        Args args;
        std::vector<std::string> out;
        std::string cwd = "c";
    } cases[] = {
        {"source and destination in all three macros",
         {"C:\\SRC", "D:\\DST", "/BEFORE", "b $s $d", "/CALL", "f $s $d $f", "/AFTER", "a $s $d"},
         {"b C:\\SRC D:\\DST\\", "f C:\\SRC\\E.TXT D:\\DST\\E.TXT E.TXT", "b C:\\SRC\\SUB D:\\DST\\SUB",
          "f C:\\SRC\\SUB\\A.C D:\\DST\\SUB\\A.C A.C", "a C:\\SRC\\SUB D:\\DST\\SUB",
          "a C:\\SRC D:\\DST\\"}},
        {"a drive's root keeps its backslash",
         {"C:\\", "D:\\DST", "/BEFORE", "$s $d"},
         {"C:\\ D:\\DST\\", "C:\\SRC D:\\DST\\SRC", "C:\\SRC\\SUB D:\\DST\\SRC\\SUB"}},
        {"no name and no size in a directory macro",
         {"C:\\SRC", "/BEFORE", "[$f][$b]x", "/AFTER", "<$F$B>"},
         {"[][]x", "[][]x", "<>", "<>"}},
        {"sizes, an empty file's too", {"C:\\SRC", "/CALL", "$f=$b"}, {"E.TXT=0", "A.C=5"}},
        {"a trailing $ is lost, others are kept, inserted text is not read again",
         {"C:\\SRC\\*.C", "/CALL", "$9 $x $$s $$$f $"},
         {"$9 $x $s $A.C "}},
        {"the characters", {"C:\\SRC\\*.C", "/CALL", "$g$l$p$q"}, {"><|\""}},
        {"letters without regard to case",
         {"C:\\SRC\\*.C", "D:\\DST", "/CALL", "$S $D $F $B $G$L$P$Q $C"},
         {a + " D:\\DST\\SUB\\A.C A.C 5 ><|\" C:\\"}},
        {"the current directory", {"C:\\SRC", "/BEFORE", "$c"}, {"C:\\SRC\\SUB", "C:\\SRC\\SUB"},
         "c/SRC/SUB"},
        {"/BEFORE alone visits no file", {"C:\\SRC", "/BEFORE", "$s"}, {"C:\\SRC", "C:\\SRC\\SUB"}},
        {"empty macros write nothing", {"C:\\SRC", "/CALL", "", "/BEFORE", "", "/AFTER", ""}, {}},
        {"the wildcard narrows the files, not the directories",
         {"C:\\SRC\\*.C", "/BEFORE", "d $s", "/CALL", "f $s"},
         {"d C:\\SRC", "d C:\\SRC\\SUB", "f " + a}},
        {"longer than 127 characters, whole",
         {"C:\\SRC\\*.C", "/CALL", "$s$s$s$s$s$s$s$s$s$s"},
         {a + a + a + a + a + a + a + a + a + a}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Args args = c.args;
        args.push_back("/BAT");
        Result r = ramix(args, opts({}, c.cwd));
        EXPECT_EQ(r.out, joined(c.out));
        EXPECT_EQ(r.err, banner(build()));
        EXPECT_EQ(r.status, 0);
        EXPECT_FALSE(fs::exists(log())) << "a command ran";
    }
}

// $b is a file's whole size, also beyond the 32 bits of the systems'
// record (a sparse file of 5 GiB and a byte).
TEST_P(Macros, SizeBeyondFourGibIsWhole) {
    fs::resize_file(path("c/SRC/SUB/A.C"), (std::uintmax_t{5} << 30) + 1);
    Result r = ramix({"C:\\SRC\\SUB", "/CALL", "$f=$b", "/BAT"}, opts());
    EXPECT_EQ(r.out, "A.C=5368709121\n");
    EXPECT_EQ(r.status, 0);
}

// Each line is echoed on standard error, then handed whole to the
// interpreter after "/c"; the command's own output follows its echo.
// /QUIET and /SILENT leave the echo out.
TEST_P(Macros, RunsEachLineThroughTheInterpreter) {
    const std::vector<std::string> expected{
        "md D:\\DST\\", "copy C:\\SRC\\E.TXT D:\\DST\\E.TXT", "md D:\\DST\\SUB",
        "copy C:\\SRC\\SUB\\A.C D:\\DST\\SUB\\A.C"};
    for (const char* quiet : {"", "/QUIET", "/SILENT"}) {
        SCOPED_TRACE(quiet);
        fs::remove(log());
        Args args{"C:\\SRC", "D:\\DST", "/BEFORE", "md $d", "/CALL", "copy $s $d"};
        if (*quiet) args.push_back(quiet);
        Result r = ramix(args, opts());
        std::string err = banner(build());
        for (const std::string& line : expected) {
            if (!*quiet) err += line + "\n";
            err += "ran: " + line + "\n";
        }
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(linesrun(starts(), kTestsh), expected);
    }
}

// A line longer than 127 characters reaches the interpreter whole.
TEST_P(Macros, RunsALongLineWhole) {
    Result r = ramix({"C:\\SRC\\*.C", "/QUIET", "/CALL", "$s $s $s $s $s $s $s $s $s $s"}, opts());
    std::string a = "C:\\SRC\\SUB\\A.C";
    std::string line = a;
    for (int i = 1; i < 10; ++i) line += " " + a;
    ASSERT_GT(line.size(), 127u);
    EXPECT_EQ(linesrun(starts(), kTestsh), std::vector<std::string>{line});
    EXPECT_EQ(r.status, 0);
}

// Commands that fail don't stop the walk, and the run still succeeds.
TEST_P(Macros, FailingCommandsDontStopTheWalk) {
    Result r = ramix({"C:\\SRC", "/QUIET", "/BEFORE", "b $s", "/CALL", "f $f", "/AFTER", "a $s"},
                     opts({{"TESTSH_STATUS", "7"}}));
    const std::vector<std::string> expected{"b C:\\SRC",     "f E.TXT",  "b C:\\SRC\\SUB",
                                            "f A.C",         "a C:\\SRC\\SUB", "a C:\\SRC"};
    EXPECT_EQ(linesrun(starts(), kTestsh), expected);
    std::string err = banner(build());
    for (const std::string& line : expected) err += "ran: " + line + "\n";
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.status, 0);
}

// The interpreter finds the verify flag in its environment as VERIFY, as
// the program started with it or as /V set it.
TEST_P(Macros, PassesTheVerifyFlagOn) {
    struct Case {
        const char* env;  // nullptr: VERIFY unset
        const char* sw;
        const char* seen;
    } cases[] = {
        {nullptr, "", "VERIFY=OFF"},     {"ON", "", "VERIFY=ON"},    {"on", "", "VERIFY=ON"},
        {"yes", "", "VERIFY=OFF"},       {nullptr, "/V", "VERIFY=ON"}, {"OFF", "/V", "VERIFY=ON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.env ? c.env : "unset") + " " + c.sw);
        fs::remove(log());
        Args args{"C:\\SRC\\SUB", "/QUIET", "/BEFORE", "x"};
        if (*c.sw) args.push_back(c.sw);
        Env env;
        if (c.env) env.emplace_back("VERIFY", c.env);
        Result r = ramix(args, opts(env));
        std::vector<Start> s = starts();
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].verify, c.seen);
        EXPECT_EQ(r.status, 0);
    }
}

// Ctrl-Break while a command runs: the program waits until the command has
// ended, then ends as interrupted; the walk doesn't go on.
TEST_P(Macros, BreakDuringACommandEndsTheRunAfterIt) {
    const std::string go = path("go");
    Options o = opts({{"TESTSH_OUT", "1"}, {"TESTSH_HOLD", go}});
    // Once the command has started, the break; the command ends once the
    // program has taken it and waits on.
    o.inputafter = "out: x C:\\SRC\n";
    o.whenshown = [&go](int pid) {
        const std::string dir = testsupport::proc_dir(pid);
        ::kill(pid, SIGINT);
        EXPECT_TRUE(testsupport::wait_until([&] { return !testsupport::signal_pending(dir, SIGINT); }))
            << "the break was not taken";
        auto waits = [&] { return testsupport::waits_for_child(dir) != testsupport::Waits::no; };
        EXPECT_TRUE(testsupport::wait_until(waits)) << "the program did not wait on for the command";
        std::ofstream{go};
    };
    Result r = ramix({"C:\\SRC", "/BEFORE", "x $s"}, o);
    EXPECT_EQ(r.err, banner(build()) + "x C:\\SRC\nran: x C:\\SRC\nramix: interrupted via Ctrl-Break\n");
    EXPECT_EQ(r.out, "out: x C:\\SRC\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(starts().size(), 1u);
}

// Ctrl-Break from the console reaches the command too, which ends at once.
TEST_P(Macros, BreakReachesTheCommand) {
    Options o = opts({{"TESTSH_OUT", "1"}, {"TESTSH_SLEEP_MS", "60000"}});
    o.inputafter = "out: x C:\\SRC\n";  // the command has started
    o.whenshown = [](int pid) { ::kill(-pid, SIGINT); };
    o.breakgroup = true;
    o.timeout = 20;
    Result r = ramix({"C:\\SRC", "/BEFORE", "x $s"}, o);
    EXPECT_EQ(r.err, banner(build()) + "x C:\\SRC\nramix: interrupted via Ctrl-Break\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(starts().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Builds, Macros, ::testing::ValuesIn(kBuilds), buildname);

// Standard output is flushed before a command starts, so what the program
// wrote comes first (the /DEBUG trace of the OS/2 build; nothing else goes
// to standard output while commands run).
class MacrosOs2 : public TempTree {};

TEST_F(MacrosOs2, StandardOutputGoesOutBeforeTheCommand) {
    mkdir("c/SRC");
    Options o = drives("C", "c");
    o.env.emplace_back("COMSPEC", kTestsh);
    o.env.emplace_back("TESTSH_OUT", "1");
    Result r = run("ramix-os2", {"C:\\SRC", "/DEBUG", "/QUIET", "/BEFORE", "x $s"}, o);
    EXPECT_EQ(r.out, joined({"Before fixup():", "Input filename: C:\\SRC\\", "output filename: \\",
                             "After fixup():", "Input filename: C:\\SRC\\", "output filename: C:\\",
                             "wildcard string: *.*", "switch masks:  0400  8001", "out: x C:\\SRC"}));
    EXPECT_EQ(r.status, 0);
}

// Where the interpreter is found, with a copy of the program in a folder
// of its own (prog/bin), so that nothing of the build tree is in the way.
// cmd.exe and command.com, both testsh, are planted in the current
// directory and in the tree, where they must never be started.
class InterpreterLookup : public Macros {
protected:
    // A layout under its own folder: the program copied to prog/bin, and
    // both interpreters in each folder named.
    std::string layout(const std::string& base, const std::vector<std::string>& with) {
        std::string bin = path(base + "/prog/bin");
        fs::create_directories(bin);
        fs::copy_file(binpath(build()), bin + "/" + build());
        for (const std::string& dir : with) plant(base + "/" + dir);
        return fs::canonical(path(base)).string();
    }
    void plant(const std::string& dir) {
        fs::create_directories(path(dir));
        for (const char* name : {"cmd.exe", "command.com"})
            fs::copy_file(kTestsh, path(dir + "/" + name), fs::copy_options::overwrite_existing);
    }
    void SetUp() override {
        Macros::SetUp();
        plant("c/SRC");
        plant("c/SRC/SUB");
    }
    Options lookupopts(const std::string& base, const char* comspec, const std::string& pathvar) {
        Options o = drives("C", "c/SRC");
        o.env.emplace_back("TESTSH_LOG", log());
        o.env.emplace_back("PATH", pathvar);
        if (comspec != nullptr) o.env.emplace_back("COMSPEC", comspec);
        o.exe = path(base + "/prog/bin/" + build());
        return o;
    }
};

TEST_P(InterpreterLookup, FindsTheFirstPlaceThatHasOne) {
    const std::string name = interpretername(build());
    struct Case {
        const char* what;
        std::vector<std::string> with;  // folders that hold both interpreters
        const char* comspec;            // "=testsh": testsh itself
        std::string pathvar;            // "@" stands for the layout's folder
        std::string used;               // the folder of the one started, "@" likewise
    } cases[] = {
        {"COMSPEC first", {"prog/bin", "prog/libexec/ramix", "p1"}, "=testsh", "@/p1", ""},
        {"then the program's folder", {"prog/bin", "prog/libexec/ramix", "p1"}, nullptr, "@/p1",
         "@/prog/bin"},
        {"also when COMSPEC names no file", {"prog/bin", "p1"}, "/nonexistent/cmd", "@/p1",
         "@/prog/bin"},
        {"a relative COMSPEC is not read in the current directory", {"p1"}, "cmd.exe", "@/p1",
         "@/p1"},
        {"then libexec/ramix beside it", {"prog/libexec/ramix", "p1"}, nullptr, "@/p1",
         "@/prog/libexec/ramix"},
        {"then PATH in order, never its empty or relative folders", {"p1", "p2"}, nullptr,
         ":.:../SRC:@/p0:@/p2:@/p1", "@/p2"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(log());
        std::string base = "case" + std::to_string(n++);
        std::string root = layout(base, c.with);
        auto at = [&](std::string text) {
            for (std::size_t i; (i = text.find('@')) != std::string::npos;) text.replace(i, 1, root);
            return text;
        };
        std::string comspec = c.comspec == nullptr ? "" : c.comspec;
        if (comspec == "=testsh") comspec = kTestsh;
        Result r = ramix({"C:\\SRC", "/QUIET", "/BEFORE", "x $s"},
                         lookupopts(base, c.comspec ? comspec.c_str() : nullptr, at(c.pathvar)));
        std::string used = c.used.empty() ? kTestsh : at(c.used) + "/" + name;
        EXPECT_EQ(linesrun(starts(), used), (std::vector<std::string>{"x C:\\SRC", "x C:\\SRC\\SUB"}));
        EXPECT_EQ(r.err, banner(build()) + "ran: x C:\\SRC\nran: x C:\\SRC\\SUB\n");
        EXPECT_EQ(r.status, 0);
    }
}

// With none to be found, standard error says so once, naming where it was
// looked for; every line is still echoed, the walk goes on and the run
// ends as one that left its work undone. The ones planted in the current directory and the tree stay
// untouched.
TEST_P(InterpreterLookup, NoInterpreterIsToldOnce) {
    const std::string name = interpretername(build());
    std::string root = layout("only", {"elsewhere"});
    std::string pathvar = root + "/p1:.:";
    struct Case {
        const char* comspec;
        std::string said;
    } cases[] = {
        {nullptr, "COMSPEC is not set"},
        {"command.com", "COMSPEC is not a full host path (command.com)"},
        {"/nonexistent/cmd.exe", "COMSPEC names no file (/nonexistent/cmd.exe)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        Result r = ramix({"C:\\SRC", "/BEFORE", "x $s"}, lookupopts("only", c.comspec, pathvar));
        EXPECT_EQ(r.err, banner(build()) + "x C:\\SRC\n" + "ramix: cannot run commands: no command interpreter: " +
                             c.said + ", and no " + name + " is in " + root + "/prog/bin, " + root +
                             "/prog/libexec/ramix or in a folder of PATH (" + pathvar + ")\n" +
                             "x C:\\SRC\\SUB\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 2);
        EXPECT_FALSE(fs::exists(log())) << "an interpreter ran";
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, InterpreterLookup, ::testing::ValuesIn(kBuilds), buildname);

}  // namespace
}  // namespace cli
