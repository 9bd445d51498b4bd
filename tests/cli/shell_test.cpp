// The command interpreter stand-in (cmd.exe, command.com), run as the
// builds' system() runs it: "/c" and a line, the drive map inherited.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/fusevolume.h"
#include "cli/harness.h"
#include "unit/support/proc_watch.h"
#include "unit/support/tmpfs.h"

// Runs each of two command interpreters as a child process against a throwaway directory tree
// mapped as drive C:, then compares its output, error text, exit status and the host files left
// behind. A table of command lines feeds one looping test, in which each entry gets its own tree,
// so entries can't disturb one another. Separate tests cover what a table can't express: the
// program search under different PATH values, an interrupt sent to a whole process group, and a
// kill in the middle of a copy. The interrupt test spawns its child by hand and passes on this
// environment with the drive map replaced.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Each name is both the program to run and the text expected for @NAME in the usage message. The
// naming function at the end of the file gives "command" to whatever isn't cmd.exe, so a third
// entry needs a name of its own there, as test names must be unique.
const std::vector<std::string> kInterpreters{"cmd.exe", "command.com"};

// Works on its own copy of the text, so the caller's string stays as it was. The searched text
// must not be empty: an empty one is found at every position and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that itself contains the
    // searched text isn't replaced again. A root path with an "@" in it therefore goes in once and
    // unchanged.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Gives no value for a missing path, a directory or a link, and an empty string for an empty
// regular file, so callers can tell "nothing there" from "nothing in it".
std::optional<std::string> read_file(const std::string& path) {
    std::error_code ec;
    // symlink_status doesn't follow links, so a link to a regular file isn't read as one. The
    // error code overload keeps a missing path from throwing.
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    // With an empty file this insertion sets the stream's fail bit, but str() still returns the
    // empty string.
    s << in.rdbuf();
    return s.str();
}

// The parameter is the interpreter's name, so each TEST_P below runs once for each entry of
// kInterpreters.
class Shell : public cli::TempTree, public ::testing::WithParamInterface<std::string> {
protected:
    // A fresh tree for one case, mapped as drive C: and made current:
    //   SRC\a.txt SRC\B.TXT SRC\c.dat, SRC\hidden.txt (hidden, where the
    //   file system keeps the attribute), SRC\link.txt (a link),
    //   RO.TXT (read-only), DST\ (empty), FULL\x, EMPTY\, DASH\-n DASH\z,
    //   and "tool", an executable script in the tree's root.
    std::string make_case_tree(const std::string& name) {
        // The "case-" prefix is relied on elsewhere: the PATH test asks for the tree "path" and
        // then adds to it as "case-path/...".
        std::string rel = "case-" + name;
        mkdir(rel);
        // The parameter hides the fixture's path(), hence the this-> inside. The stream is a
        // temporary, closed at the end of the statement, so the content is written before a later
        // chmod or run.
        auto put = [&](const std::string& path, const std::string& content) {
            std::ofstream(this->path(rel + "/" + path), std::ios::binary) << content;
        };
        mkdir(rel + "/SRC");
        mkdir(rel + "/DST");
        mkdir(rel + "/FULL");
        mkdir(rel + "/EMPTY");
        mkdir(rel + "/DASH");
        put("SRC/a.txt", "alpha\n");
        put("SRC/B.TXT", "bravo\n");
        put("SRC/c.dat", "charlie\n");
        put("SRC/hidden.txt", "hidden\n");
        // Where the attribute can't be set, the file would be an ordinary one and turn up in
        // wildcard results. Removing it lets the same expectations hold either way: SRC\*.TXT
        // gives a.txt and B.TXT, and copying HIDDEN.TXT by name reports it as not found.
        if (!dosattrib(rel + "/SRC/hidden.txt", "0x22")) ::unlink(path(rel + "/SRC/hidden.txt").c_str());
        // The target is relative to SRC, so it leads to RO.TXT in the tree's root. The link may be
        // made before the file it names exists.
        symlink("../RO.TXT", rel + "/SRC/link.txt");
        put("RO.TXT", "keep\n");
        // Must follow the write, since an ordinary user can't open a file of mode 0444 for
        // writing.
        chmod(rel + "/RO.TXT", 0444);
        put("FULL/x", "x\n");
        // A name that echo would take for an option if it were passed bare; the wildcard case in
        // DASH expects it as "./-n".
        put("DASH/-n", "");
        put("DASH/z", "");
        // The printed word gives the script away: a test that finds "planted" in the output knows
        // that it ran.
        put("tool", "#!/bin/sh\necho planted\n");
        chmod(rel + "/tool", 0755);
        return path(rel);
    }

    // The working directory is given relative to the case tree and with host separators; empty
    // means the tree's root. Extra environment entries go behind the drive map.
    cli::Result shell(const std::vector<std::string>& args, const std::string& root, const std::string& cwd = "",
                      const std::string& input = "",
                      std::vector<std::pair<std::string, std::string>> env = {}) {
        cli::Options opt;
        // Only C: is mapped, which is why the table can use Q: as a drive that doesn't exist.
        opt.env = {{"RAMIX_DRIVES", "C=" + root}};
        opt.env.insert(opt.env.end(), env.begin(), env.end());
        opt.cwd = cwd.empty() ? root : root + "/" + cwd;
        opt.input = input;
        return cli::run(GetParam(), args, opt);
    }
};

// Entries are filled in by position, so one that sets cwd or input must also give the files before
// it, if only as {}, as rd_current does. The defaults let the others stop after the status.
struct Case {
    const char* name;
    std::vector<std::string> args;  // after the program's name
    const char* out;                // '@' stands for the case tree's host path
    const char* err;
    // The interpreter's own errors are 1 here, while a program's status comes through as it is (7
    // in program_status). Leaving DEL's question unanswered isn't an error and gives 0.
    int status;
    // Host files afterwards (relative to the case tree): their content, or
    // nullptr for one that must not exist.
    std::vector<std::pair<const char*, const char*>> files = {};
    const char* cwd = "";
    // Fed to the interpreter's standard input. When empty, DEL's question gets no answer and the
    // files stay; with "y\n" they go, and the "y" appears behind the question in the error text.
    const char* input = "";
};

// The whole line goes as one argument, leaving the splitting and quoting to the interpreter. Cases
// about how a line arrives in pieces spell out their arguments instead.
std::vector<std::string> c(const char* line) { return {"/c", line}; }

const Case kCases[] = {
    // How the line reaches the interpreter.
    {"line_in_pieces", {"/c", "echo", "a", "b"}, "a b\n", "", 0},
    {"upper_switch", {"/C", "echo hi"}, "hi\n", "", 0},
    {"glued_switch", {"/cecho", "glued"}, "glued\n", "", 0},
    {"switches_before", {"/Q", "/D", "/c", "echo x"}, "x\n", "", 0},
    {"no_line", {"/c"}, "", "", 0},
    {"no_switch", {"echo x"}, "", "Usage: @NAME /C command-line\nThis interpreter runs one command line and has no prompt of its own.\n", 1},

    // ECHO
    {"echo_alone", c("echo"), "ECHO is on\n", "", 0},
    {"echo_dot", c("ECHO."), "\n", "", 0},
    {"echo_dot_text", c("echo.text"), "text\n", "", 0},
    {"echo_text", c("Echo Hi  there"), "Hi  there\n", "", 0},
    {"echo_off", c("echo off"), "", "", 0},
    {"echo_keeps_quotes", c("echo \"a  b\" c"), "\"a  b\" c\n", "", 0},
    {"echo_plain_text", c("echo a;b & c $HOME `x`"), "a;b & c $HOME `x`\n", "", 0},

    // TYPE
    {"type", c("type SRC\\A.TXT"), "alpha\n", "", 0},
    {"type_wildcard", c("TYPE src\\*.txt"), "alpha\nbravo\n", "", 0},
    {"type_missing", c("type NOFILE"), "", "File not found - NOFILE\n", 1},
    {"type_no_path", c("type NODIR\\X"), "", "Path not found - NODIR\\X\n", 1},
    {"type_directory", c("type SRC"), "", "Access denied - SRC\n", 1},
    {"type_link", c("type SRC\\LINK.TXT"), "", "Access denied - SRC\\LINK.TXT\n", 1},
    {"type_nothing", c("type"), "", "Required parameter missing\n", 1},
    {"type_no_drive", c("type Q:\\X"), "", "Invalid drive - Q:\\X\n", 1},
    // Output to a file TYPE reads, by whatever name, would empty it or
    // grow it without end: nothing is done, no other redirection either.
    {"type_appended_to_itself", c("type SRC\\A.TXT >> src\\a.txt"), "", "The file cannot be copied onto itself\n", 1,
     {{"SRC/a.txt", "alpha\n"}}},
    {"type_written_to_itself", c("type > OUT.TXT SRC\\*.TXT > C:\\SRC\\B.TXT"), "",
     "The file cannot be copied onto itself\n", 1, {{"SRC/B.TXT", "bravo\n"}, {"OUT.TXT", nullptr}}},

    // COPY
    {"copy_to_dir", c("copy SRC\\A.TXT DST"), "        1 file(s) copied\n", "", 0, {{"DST/a.txt", "alpha\n"}}},
    {"copy_to_name", c("COPY SRC\\A.TXT C:\\NEW.TXT"), "        1 file(s) copied\n", "", 0, {{"NEW.TXT", "alpha\n"}}},
    {"copy_wildcard",
     c("copy SRC\\*.TXT DST\\"),
     "SRC\\a.txt\nSRC\\B.TXT\n        2 file(s) copied\n",
     "",
     0,
     {{"DST/a.txt", "alpha\n"}, {"DST/B.TXT", "bravo\n"}, {"DST/hidden.txt", nullptr}, {"DST/link.txt", nullptr}}},
    {"copy_directory",
     c("copy SRC DST"),
     "SRC\\a.txt\nSRC\\B.TXT\nSRC\\c.dat\n        3 file(s) copied\n",
     "",
     0,
     {{"DST/a.txt", "alpha\n"}, {"DST/B.TXT", "bravo\n"}, {"DST/c.dat", "charlie\n"}}},
    {"copy_renaming",
     c("copy SRC\\*.TXT DST\\*.BAK"),
     "SRC\\a.txt\nSRC\\B.TXT\n        2 file(s) copied\n",
     "",
     0,
     {{"DST/a.BAK", "alpha\n"}, {"DST/B.BAK", "bravo\n"}}},
    {"copy_joining",
     c("copy SRC\\*.TXT ALL.TXT"),
     "SRC\\a.txt\nSRC\\B.TXT\n        1 file(s) copied\n",
     "",
     0,
     {{"ALL.TXT", "alpha\nbravo\n"}}},
    {"copy_over_readonly", c("copy SRC\\A.TXT RO.TXT"), "        0 file(s) copied\n", "Access denied - RO.TXT\n", 1,
     {{"RO.TXT", "keep\n"}}},
    {"copy_onto_itself", c("copy SRC\\A.TXT SRC"), "        0 file(s) copied\n",
     "File cannot be copied onto itself - SRC\\a.txt\n", 1, {{"SRC/a.txt", "alpha\n"}}},
    {"copy_missing", c("copy NOPE.TXT DST"), "        0 file(s) copied\n", "File not found - NOPE.TXT\n", 1},
    {"copy_hidden_by_name", c("copy SRC\\HIDDEN.TXT DST"), "        0 file(s) copied\n",
     "File not found - SRC\\HIDDEN.TXT\n", 1},
    {"copy_into_missing_dir", c("copy SRC\\A.TXT NODIR\\X"), "        0 file(s) copied\n",
     "Path not found - NODIR\\X\n", 1, {{"NODIR", nullptr}}},
    {"copy_nothing", c("copy"), "", "Required parameter missing\n", 1},
    {"copy_bad_switch", c("copy /Z SRC\\A.TXT DST"), "", "Invalid switch - /Z\n", 1, {{"DST/a.txt", nullptr}}},

    // DEL, ERASE
    {"del", c("del SRC\\A.TXT"), "", "", 0, {{"SRC/a.txt", nullptr}, {"SRC/B.TXT", "bravo\n"}}},
    {"del_wildcard", c("erase SRC\\*.TXT"), "", "", 0,
     {{"SRC/a.txt", nullptr}, {"SRC/B.TXT", nullptr}, {"SRC/c.dat", "charlie\n"}}},
    {"del_readonly", c("del RO.TXT"), "", "Access denied - RO.TXT\n", 1, {{"RO.TXT", "keep\n"}}},
    {"del_missing", c("del NOPE"), "", "File not found - NOPE\n", 1},
    {"del_link", c("del SRC\\LINK.TXT"), "", "File not found - SRC\\LINK.TXT\n", 1, {{"RO.TXT", "keep\n"}}},
    {"del_all_unanswered", c("del FULL"), "", "All files in directory will be deleted!\nAre you sure (Y/N)?\n", 0,
     {{"FULL/x", "x\n"}}},
    {"del_all_answered", c("del FULL\\*.*"), "", "All files in directory will be deleted!\nAre you sure (Y/N)?y\n", 0,
     {{"FULL/x", nullptr}}, "", "y\n"},
    {"del_all_quiet", c("del /Q FULL"), "", "", 0, {{"FULL/x", nullptr}}},

    // REN, RENAME
    {"ren", c("ren SRC\\A.TXT first.txt"), "", "", 0, {{"SRC/a.txt", nullptr}, {"SRC/first.txt", "alpha\n"}}},
    {"ren_wildcard", c("rename SRC\\*.TXT *.OLD"), "", "", 0,
     {{"SRC/a.OLD", "alpha\n"}, {"SRC/B.OLD", "bravo\n"}, {"SRC/c.dat", "charlie\n"}}},
    {"ren_taken", c("ren SRC\\A.TXT b.txt"), "", "Duplicate file name or file not found\n", 1,
     {{"SRC/a.txt", "alpha\n"}, {"SRC/B.TXT", "bravo\n"}}},
    {"ren_missing", c("ren NOPE X"), "", "Duplicate file name or file not found\n", 1, {{"X", nullptr}}},
    {"ren_with_path", c("ren SRC\\A.TXT C:\\X"), "", "Invalid parameter - C:\\X\n", 1, {{"SRC/a.txt", "alpha\n"}}},
    {"ren_one_name", c("ren SRC\\A.TXT"), "", "Required parameter missing\n", 1},

    // MD, MKDIR, RD, RMDIR
    {"md", c("md NEWDIR"), "", "", 0},
    {"md_exists", c("mkdir SRC"), "", "Unable to create directory - SRC\n", 1},
    {"md_over_file", c("md RO.TXT"), "", "Unable to create directory - RO.TXT\n", 1, {{"RO.TXT", "keep\n"}}},
    {"md_no_parent", c("md A\\B"), "", "Unable to create directory - A\\B\n", 1},
    {"rd", c("rd EMPTY"), "", "", 0},
    {"rd_full", c("rmdir FULL"), "", "Invalid path, not directory, or directory not empty - FULL\n", 1,
     {{"FULL/x", "x\n"}}},
    {"rd_missing", c("rd NOPE"), "", "Invalid path, not directory, or directory not empty - NOPE\n", 1},
    {"rd_current", c("rd C:\\EMPTY"), "", "Attempt to remove current directory - C:\\EMPTY\n", 1, {}, "EMPTY"},

    // Quoting
    {"quotes_group", c("/bin/echo \"a  b\" c"), "a  b c\n", "", 0},
    {"quotes_inside_word", c("/bin/echo a\"b c\"d"), "ab cd\n", "", 0},
    {"quotes_hide_specials", c("/bin/echo \"a|b\" \"x>y\" \"<z\""), "a|b x>y <z\n", "", 0, {{"y", nullptr}}},

    // Redirection
    {"redirect_out", c("echo hi > OUT.TXT"), "", "", 0, {{"OUT.TXT", "hi\n"}}},
    {"redirect_out_glued", c("echo hi>OUT.TXT"), "", "", 0, {{"OUT.TXT", "hi\n"}}},
    {"redirect_out_first", c("> OUT.TXT echo hi"), "", "", 0, {{"OUT.TXT", "hi\n"}}},
    {"redirect_replaces", c("echo new > src\\a.txt"), "", "", 0, {{"SRC/a.txt", "new\n"}}},
    // Only the last output redirection gets the output; one before it
    // still makes its file, empty, and one of the same name is replaced.
    {"redirect_overridden", c("echo x > A.TXT > B.TXT"), "", "", 0, {{"A.TXT", ""}, {"B.TXT", "x\n"}}},
    {"redirect_same_name_twice", c("echo two > OUT.TXT > out.txt"), "", "", 0, {{"OUT.TXT", "two\n"}}},
    // A failing command's output is what it wrote.
    {"redirect_failing_program", c("sh -c \"echo partial; exit 3\" > SRC\\A.TXT"), "", "", 3,
     {{"SRC/a.txt", "partial\n"}}},
    {"redirect_append", c("echo more >> SRC\\A.TXT"), "", "", 0, {{"SRC/a.txt", "alpha\nmore\n"}}},
    {"redirect_append_new", c("echo one >> NEW.TXT"), "", "", 0, {{"NEW.TXT", "one\n"}}},
    {"redirect_in", c("cat < SRC\\B.TXT"), "bravo\n", "", 0},
    {"redirect_program_out", c("/bin/echo to file > C:\\DST\\F"), "", "", 0, {{"DST/F", "to file\n"}}},
    {"redirect_readonly", c("echo x > RO.TXT"), "", "Access denied - RO.TXT\n", 1, {{"RO.TXT", "keep\n"}}},
    {"redirect_directory", c("echo x > DST"), "", "Access denied - DST\n", 1},
    {"redirect_link", c("echo x > SRC\\LINK.TXT"), "", "Access denied - SRC\\LINK.TXT\n", 1, {{"RO.TXT", "keep\n"}}},
    {"redirect_in_missing", c("cat < NOPE"), "", "File not found - NOPE\n", 1},
    {"redirect_nul", c("echo x > NUL"), "", "", 0, {{"NUL", nullptr}}},
    {"redirect_nowhere", c("echo x >"), "", "Syntax error\n", 1},
    // A program gets its redirected files as blocking descriptors, as the
    // host's shells give them.
    {"redirect_blocking", c("sh -c \"f=$(sed -n 's/^flags:[[:space:]]*//p' /proc/self/fdinfo/0 /proc/self/fdinfo/1); "
                            "for x in $f; do [ $(($x & 04000)) -eq 0 ] || exit 1; done; echo blocking\" "
                            "< SRC\\B.TXT >> OUT.TXT"),
     "", "", 0, {{"OUT.TXT", "blocking\n"}}},

    // Pipes
    {"pipe_internal_to_program", c("echo Hello | tr a-z A-Z"), "HELLO\n", "", 0},
    {"pipe_program_to_program", c("/bin/echo hello | tr a-z A-Z"), "HELLO\n", "", 0},
    {"pipe_program_to_internal", c("printf x | echo after"), "after\n", "", 0},
    {"pipe_internal_to_internal", c("type SRC\\A.TXT | echo after"), "after\n", "", 0},
    {"pipe_answers_del", c("echo y | del FULL"), "", "All files in directory will be deleted!\nAre you sure (Y/N)?y\n",
     0, {{"FULL/x", nullptr}}},
    {"pipe_then_redirect", c("type SRC\\B.TXT | tr a-z A-Z > UP.TXT"), "", "", 0, {{"UP.TXT", "BRAVO\n"}}},
    {"pipe_empty_side", c("echo x |"), "", "Syntax error\n", 1},

    // Host programs: DOS paths and wildcards translated, the rest as it is.
    {"dos_paths", c("/bin/echo C:\\SRC\\A.TXT src\\b.txt C:"), "@/SRC/a.txt @/SRC/B.TXT @\n", "", 0},
    {"wildcard_in_dir", c("/bin/echo SRC\\*.TXT"), "@/SRC/a.txt @/SRC/B.TXT\n", "", 0},
    {"wildcard_here", c("/bin/echo *.TXT"), "RO.TXT\n", "", 0},
    {"wildcard_no_match", c("/bin/echo SRC\\*.NONE x*y"), "SRC\\*.NONE x*y\n", "", 0},
    {"wildcard_quoted", c("/bin/echo \"SRC\\*.TXT\""), "SRC\\*.TXT\n", "", 0},
    {"wildcard_dash_names", c("/bin/echo *"), "./-n z\n", "", 0, {}, "DASH"},
    // Matching only what the systems hide (here a link), a pattern isn't
    // handed to a program that might expand it itself.
    {"wildcard_only_hidden", c("/bin/echo SRC\\link.*"), "", "File not found - SRC\\link.*\n", 1},
    {"one_argument_each", c("printf [%s] \"a b\" c;d e&f $HOME `id` $(id)"), "[a b][c;d][e&f][$HOME][`id`][$(id)]", "",
     0},
    {"nothing_else_runs", c("/bin/echo a;touch PWNED && touch PWNED2 `touch PWNED3`"),
     "a;touch PWNED && touch PWNED2 `touch PWNED3`\n", "", 0,
     {{"PWNED", nullptr}, {"PWNED2", nullptr}, {"PWNED3", nullptr}, {"touch", nullptr}}},
    {"program_status", c("sh -c \"exit 7\""), "", "", 7},
    {"program_upper", c("PRINTF ok"), "ok", "", 0},
    {"unknown", c("nosuchprogram x"), "", "Bad command or file name - nosuchprogram\n", 1},
    {"unknown_redirected", c("nosuchprogram > OUT.TXT"), "", "Bad command or file name - nosuchprogram\n", 1},
    {"dos_path_program", c("C:\\TOOL"), "planted\n", "", 0},
};

// The whole table is one test. The checks are EXPECT, not ASSERT, so a failing entry doesn't stop
// the later ones, and the trace tells which entry failed.
TEST_P(Shell, Commands) {
    int index = 0;
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        // The index keeps the trees apart even if two entries share a name; the first tree is
        // "case-0-line_in_pieces".
        std::string root = make_case_tree(std::to_string(index++) + "-" + k.name);
        cli::Result r = shell(k.args, root, k.cwd, k.input);
        auto expand = [&](const char* text) {
            // @NAME has to be replaced first. The other way round, its "@" would become the root
            // path and leave "NAME" behind.
            return replace_all(replace_all(text, "@NAME", GetParam()), "@", root);
        };
        EXPECT_EQ(r.out, expand(k.out));
        EXPECT_EQ(r.err, expand(k.err));
        EXPECT_EQ(r.status, k.status);
        for (const auto& [file, content] : k.files) {
            std::optional<std::string> now = read_file(root + "/" + file);
            if (content == nullptr) {
                // Absence is checked on the path itself, not through read_file, which also gives
                // no value for a directory or a link. Since links aren't followed, even a dangling
                // one counts as present.
                EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/" + file))) << file;
            } else {
                // The placeholder equals no content expected in the table, so a missing file fails
                // the comparison and shows up as such in the message.
                EXPECT_EQ(now.value_or("<missing>"), content) << file;
            }
        }
        // Checked after each entry, because deleting, renaming or redirecting by wildcard or by
        // name must leave the link in place.
        EXPECT_TRUE(fs::is_symlink(root + "/SRC/link.txt"));
    }
}

// The current directory is never searched for a program, nor are PATH
// entries that stand for it (an empty one, ".", a relative one).
TEST_P(Shell, CurrentDirectoryIsNeverSearched) {
    std::string root = make_case_tree("path");
    mkdir("case-path/bin");
    std::ofstream(path("case-path/bin/tool2"), std::ios::binary) << "#!/bin/sh\necho planted\n";
    chmod("case-path/bin/tool2", 0755);
    // The first two have an empty entry, at the end and at the start, which by Unix custom means
    // the current directory; the third says "." outright. These would find "tool" in the root. The
    // last would find "tool2" through the relative "bin".
    const char* paths[] = {"/usr/bin:/bin:", ":/usr/bin:/bin", "/usr/bin:.:/bin", "bin:/usr/bin:/bin"};
    for (const char* p : paths) {
        SCOPED_TRACE(p);
        for (const char* name : {"tool", "tool2"}) {
            cli::Result r = shell(c(name), root, "", "", {{"PATH", p}});
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, std::string("Bad command or file name - ") + name + "\n");
            EXPECT_EQ(r.status, 1);
        }
    }
    // Named as a path, it runs.
    cli::Result r = shell(c("bin\\tool2"), root);
    // Shows that the script can be run at all, so the failures above come from the search and not
    // from a script that couldn't start.
    EXPECT_EQ(r.out, "planted\n");
    EXPECT_EQ(r.status, 0);
}

// A child that the interpreter runs in its own process group, with stdout
// to a file, interrupted by SIGINT to the whole group as by Ctrl-Break at
// the console (or ended by another signal), once a process of the group
// named waiting waits (and, with catching, has a handler of its own for
// the signal); ready is called then, before the signal.
struct Interrupted {
    // The raw value from waitpid, to be taken apart with WIFSIGNALED and WTERMSIG, unlike the
    // plain status in cli::Result.
    int status = 0;
    std::string out;
    // Counted from just after the spawn until the interpreter is reaped, so it includes the time
    // until the waiter was ready.
    double seconds = 0;
};

struct Waiter {
    const char* name;
    // When set, being asleep isn't enough: a signal that arrived before the handler was in place
    // would end the process instead of being caught.
    bool catching;
};

// Whether a process of the group is the waiter, waiting.
bool waiterready(int group, const Waiter& waiter) {
    for (int pid : testsupport::group_members(group)) {
        const std::string dir = testsupport::proc_dir(pid);
        // The group also holds the interpreter and perhaps a background sleep, so the name picks
        // out the right process. State 'S' is the kernel's interruptible sleep.
        if (testsupport::proc_name(dir) == waiter.name && testsupport::proc_state(dir) == 'S' &&
            (!waiter.catching || testsupport::signal_caught(dir, SIGINT)))
            return true;
    }
    return false;
}

Interrupted interrupt_group(const std::string& exe, const std::string& line, const std::string& root,
                            const Waiter& waiter, int signal = SIGINT, const std::function<void()>& ready = {}) {
    Interrupted result;
    std::string out_path = root + "/.stdout";
    std::string drives = "RAMIX_DRIVES=C=" + root;
    std::vector<std::string> env_texts;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string_view(*e).rfind("RAMIX_DRIVES=", 0) != 0) env_texts.emplace_back(*e);
    env_texts.push_back(drives);
    std::vector<char*> envp;
    for (auto& t : env_texts) envp.push_back(t.data());
    envp.push_back(nullptr);
    std::string slash_c = "/c";
    std::string line_copy = line;
    std::string exe_copy = exe;
    char* argv[] = {exe_copy.data(), slash_c.data(), line_copy.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        ADD_FAILURE() << "spawn: " << rc;
        return result;
    }
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(testsupport::wait_until([&] { return waiterready(pid, waiter); }))
        << waiter.name << " did not come to wait";
    if (ready) ready();
    ::kill(-pid, signal);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.status = status;
    result.out = read_file(out_path).value_or("");
    return result;
}

TEST_P(Shell, CtrlBreakReachesTheCommandAndEndsTheInterpreter) {
    std::string root = make_case_tree("break");
    std::string exe = cli::binpath(GetParam());
    struct BreakCase {
        const char* line;
        const char* out;
        Waiter waiter;
    } cases[] = {
        // The program ends by the break; the interpreter then too.
        {"sleep 20", "", {"sleep", false}},
        // The program catches it and ends in its own time; the interpreter
        // waits for it, then ends as interrupted all the same.
        {"sh -c \"sleep 20 > /dev/null & trap 'kill $!; echo caught; sleep 1; echo done; exit 0' INT; wait\"",
         "caught\ndone\n", {"sh", true}},
    };
    // In the second case the shell's handler kills its background sleep, prints "caught", sleeps a
    // second, prints "done" and exits with 0. Seeing both words shows that the interpreter didn't
    // end ahead of it, and the interpreter must still end by SIGINT despite that 0.
    for (const BreakCase& k : cases) {
        SCOPED_TRACE(k.line);
        Interrupted r = interrupt_group(exe, k.line, root, k.waiter);
        EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGINT) << "status " << r.status;
        EXPECT_EQ(r.out, k.out);
        // Well under the 20 seconds of the sleeps, so a break that never reached the command can't
        // pass by the sleep running out.
        EXPECT_LT(r.seconds, 10.0);
    }
}

// COPY writes its copy under no name: killed half way through a large
// file, it leaves the destination's old file, or none, never part of the
// new one.
TEST_P(Shell, ACopyKilledHalfWayLeavesNoPartialFile) {
    std::string root = make_case_tree("killed");
    constexpr std::size_t kLarge = 64u << 20;
    std::ofstream(root + "/SRC/BIG.DAT", std::ios::binary) << std::string(kLarge, 'x');
    std::ofstream(root + "/OLD.DAT", std::ios::binary) << "old";
    const auto entries = std::distance(fs::directory_iterator(root), {});
    for (const char* dest : {"OLD.DAT", "NEW.DAT"}) {
        SCOPED_TRACE(dest);
        cli::Options opt;
        opt.env = {{"RAMIX_DRIVES", "C=" + root}};
        opt.cwd = root;
        opt.writtenbytes = kLarge / 4;
        opt.heldfile = root + "/SRC/BIG.DAT";
        std::uint64_t at = 0;
        opt.whenwritten = [&](int pid) {
            at = cli::byteswritten(pid);
            ::kill(pid, SIGKILL);
        };
        cli::Result r = cli::run(GetParam(), c(("copy SRC\\BIG.DAT " + std::string(dest)).c_str()), opt);
        EXPECT_EQ(r.status, 128 + SIGKILL);
        EXPECT_LT(at, kLarge) << "killed too late to be half way";
    }
    std::string old = read_file(root + "/OLD.DAT").value_or("<missing>");
    EXPECT_TRUE(old == "old") << "OLD.DAT holds " << old.size() << " bytes";
    EXPECT_FALSE(fs::exists(root + "/NEW.DAT"));
    EXPECT_EQ(std::distance(fs::directory_iterator(root), {}), entries) << "nothing left under a temporary name";
}

// Whether name has the form of the write path's temporary names: "~RM",
// five characters, a dot and three more.
bool temporary_name(const std::string& name) {
    return name.size() == 12 && name.compare(0, 3, "~RM") == 0 && name[8] == '.';
}

// The names in dir, but for the .stdout of interrupt_group.
std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename() != ".stdout") names.insert(e.path().filename().string());
    return names;
}

// The names in dir that before didn't hold.
std::vector<std::string> added_names(const std::string& dir, const std::set<std::string>& before) {
    std::vector<std::string> added;
    for (const std::string& name : names_in(dir))
        if (before.count(name) == 0) added.push_back(name);
    return added;
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// '>' over OUT.TXT (old, mode 0640) in root, the folder of drive C:. While
// the command runs the name holds the old file; once the command is done
// it holds the new output, with the old file's permissions. A run killed
// meanwhile (the interpreter and its child together) leaves the old file
// whole, with at most a file under a temporary name beside it where the
// volume makes no unnamed files (the next run that lists the folder
// removes it); a run interrupted by Ctrl-Break not even that.
void redirect_over_old_file(const std::string& interpreter, const std::string& root, bool unnamed_files) {
    const std::string exe = cli::binpath(interpreter);
    const std::string out = root + "/OUT.TXT";
    auto reset = [&] {
        std::ofstream(out, std::ios::binary | std::ios::trunc) << "old\n";
        ASSERT_EQ(::chmod(out.c_str(), 0640), 0);
    };
    for (int signal : {SIGKILL, SIGINT}) {
        SCOPED_TRACE(::strsignal(signal));
        reset();
        const std::set<std::string> before = names_in(root);
        auto only_temporaries = [&] {
            for (const std::string& name : added_names(root, before))
                EXPECT_TRUE(temporary_name(name)) << name << " appeared under a real name";
        };
        // The child has written its line once it sleeps.
        Interrupted r = interrupt_group(exe, "sh -c \"echo new; exec sleep 30\" > C:\\OUT.TXT", root,
                                        {"sleep", false}, signal, [&] {
                                            EXPECT_EQ(read_file(out).value_or("<missing>"), "old\n") << "while written";
                                            only_temporaries();
                                        });
        EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == signal) << "status " << r.status;
        EXPECT_EQ(read_file(out).value_or("<missing>"), "old\n");
        EXPECT_EQ(mode_of(out), 0640u);
        if (unnamed_files || signal == SIGINT)
            EXPECT_EQ(added_names(root, before), std::vector<std::string>{});
        else
            only_temporaries();
    }
    // An internal command and a program, done.
    for (const char* line : {"echo new > OUT.TXT", "/bin/echo new > C:\\OUT.TXT"}) {
        SCOPED_TRACE(line);
        reset();
        const std::set<std::string> before = names_in(root);
        cli::Options opt;
        opt.env = {{"RAMIX_DRIVES", "C=" + root}};
        opt.cwd = root;
        cli::Result r = cli::run(interpreter, c(line), opt);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(out).value_or("<missing>"), "new\n");
        EXPECT_EQ(mode_of(out), 0640u);
        EXPECT_EQ(added_names(root, before), std::vector<std::string>{});
    }
}

TEST_P(Shell, ARedirectionNamesItsFileOnlyWhenItsCommandIsDone) {
    std::string root = make_case_tree("named");
    redirect_over_old_file(GetParam(), root, true);
    // A hidden file is refused, as a read-only one, a directory or a link
    // are (kCases), and kept.
    if (!fs::exists(root + "/SRC/hidden.txt")) return;  // no extended attributes here to hide it
    cli::Result r = shell(c("echo x > SRC\\HIDDEN.TXT"), root);
    EXPECT_EQ(r.err, "Access denied - SRC\\HIDDEN.TXT\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(root + "/SRC/hidden.txt").value_or("<missing>"), "hidden\n");
}

// The same on a volume that makes no unnamed files, where the output is
// written under a temporary name until it is done.
TEST_P(Shell, ARedirectionOnAVolumeWithoutUnnamedFilesNamesItsFileOnlyWhenDone) {
    cli::FuseVolume vol;
    if (!vol.ready()) GTEST_SKIP() << vol.why();
    redirect_over_old_file(GetParam(), vol.path(), false);
}

// An internal command that can't write all of its output (the disk is
// full) gives its file no name: the old one stays whole. ECHO writes a
// line, TYPE copies a file.
TEST_P(Shell, OutputAnInternalCommandCouldNotWriteLeavesTheOldFile) {
    mkdir("full/C");
    mkdir("full/D");
    std::ofstream(path("full/D/BIG.DAT"), std::ios::binary) << std::string(64u << 10, 'x');
    std::string why;
    if (!testsupport::mount_tmpfs(path("full/C"), "1m", why)) GTEST_SKIP() << "can't mount a tmpfs: " << why;
    std::ofstream(path("full/C/OUT.TXT"), std::ios::binary) << "old\n";
    std::ofstream(path("full/C/FILL"), std::ios::binary) << std::string(2u << 20, 'f');  // as far as it goes
    const std::set<std::string> names{"FILL", "OUT.TXT"};
    struct {
        const char* line;
        std::string err;
    } cases[] = {
        {"echo new > OUT.TXT", GetParam() + ": could not write standard output: No space left on device\n"},
        {"type D:\\BIG.DAT > C:\\OUT.TXT", "Insufficient disk space - D:\\BIG.DAT\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.line);
        cli::Options opt;
        opt.env = {{"RAMIX_DRIVES", "C=" + path("full/C") + ";D=" + path("full/D")}};
        opt.cwd = path("full/C");
        cli::Result r = cli::run(GetParam(), c(k.line), opt);
        std::optional<std::string> out = read_file(path("full/C/OUT.TXT"));
        EXPECT_EQ(r.err, k.err);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(out == "old\n") << "OUT.TXT holds " << out.value_or("").size() << " bytes";
        EXPECT_EQ(names_in(path("full/C")), names);
    }
    testsupport::unmount(path("full/C"));
}

INSTANTIATE_TEST_SUITE_P(Interpreters, Shell, ::testing::ValuesIn(kInterpreters),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // dot and the extension have to go.
                             return info.param == "cmd.exe" ? std::string("cmd") : std::string("command");
                         });

}  // namespace
