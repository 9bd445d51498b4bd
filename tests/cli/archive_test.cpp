// The archive command with the real ARC archiver, through the interpreter
// built beside the programs: nested archives checked by listing them with
// nomarch and by extracting them with arc, the archive names and the
// lines run, old archives deleted first, and directories that can't be
// entered left alone with nothing done elsewhere on their account.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli/harness.h"
#include "unit/support/proc_watch.h"

namespace cli {
namespace {

namespace fs = std::filesystem;
using Names = std::set<std::string>;

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The lines of standard output that ramix wrote itself; the rest is the
// archiver's own.
std::vector<std::string> ours(const std::string& out) {
    std::vector<std::string> mine;
    for (const std::string& line : lines(out))
        if (line.rfind("Now working on directory: ", 0) == 0 || line.rfind("Deleting old archive ", 0) == 0 ||
            line.rfind("arc a ", 0) == 0)
            mine.push_back(line);
    return mine;
}

// A process id in five base-36 digits, as an old archive moved aside
// bears it.
std::string base36(int pid) {
    std::string digits;
    for (unsigned id = static_cast<unsigned>(pid); digits.size() < 5 || id != 0; id /= 36)
        digits.insert(digits.begin(), "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[id % 36]);
    return digits;
}

// A process that runs until the test ends it: "sleep", whose id stands for
// a run that still goes on.
class Sleeper {
public:
    Sleeper() {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Sleeper() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;
    int pid() const { return pid_; }

private:
    int pid_ = -1;
};

// The id of a process that has ended and been waited for: one of a run
// that is gone.
int endedpid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

class Archive : public BuildTree {
protected:
    void SetUp() override {
        BuildTree::SetUp();
        arc_ = hostprogram("arc");
        nomarch_ = hostprogram("nomarch");
        if (arc_.empty() || nomarch_.empty()) GTEST_SKIP() << "arc or nomarch is not installed";
        mkdir("c/WORK");
    }

    // Drive C is the tree's "c", and the program starts in C:\WORK.
    Options opts() const { return drives("C", "c/WORK"); }

    // The names an archive holds, in upper case, as nomarch lists them.
    Names listing(const std::string& hostpath) const {
        Result r = runexe(nomarch_, {"-l", hostpath});
        EXPECT_EQ(r.status, 0) << hostpath << ": " << r.err;
        Names names;
        // A name, padded with blanks, then a tab and the rest.
        for (const std::string& line : lines(r.out)) {
            std::string name = line.substr(0, line.find('\t'));
            name.erase(name.find_last_not_of(' ') + 1);
            if (!name.empty()) names.insert(upper(name));
        }
        return names;
    }

    // Extracts an archive with arc into a new scratch folder and returns
    // that folder's host path.
    std::string extract(const std::string& hostpath, const std::string& into) {
        mkdir(into);
        Result r = runexe(arc_, {"x", hostpath}, {{}, path(into), ""});
        EXPECT_EQ(r.status, 0) << hostpath << ": " << r.out << r.err;
        return path(into);
    }

    // The host path of a name in a folder, whatever its case there.
    static std::string member(const std::string& dir, const std::string& name) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir, ec))
            if (upper(entry.path().filename().string()) == upper(name)) return entry.path().string();
        return dir + "/" + name;
    }

    // Every file below the tree's "c" whose name ends in ".arc" in any case,
    // relative to "c".
    Names archives() const {
        Names found;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(path("c"), ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (name.size() >= 4 && upper(name.substr(name.size() - 4)) == ".ARC" && !it->is_symlink(ec) &&
                it->is_regular_file(ec))
                found.insert(it->path().lexically_relative(path("c")).string());
        }
        return found;
    }

    // Every entry below a folder of the tree, relative to it, directories
    // ending in '/'.
    Names entries(const std::string& rel) const {
        const std::vector<std::string> all = below(rel);
        return {all.begin(), all.end()};
    }

    // A folder "bin" holding an archiver of the test's own, a shell
    // script, and the options that have the interpreter find it first.
    Options fakearc(const std::string& script) {
        Options o = opts();
        inpath(o, "arc", script);
        return o;
    }

    std::string arc_, nomarch_;
};

// C:\SRC with SUB and SUB\DEEP into ALL.ARC: the archiver runs in DEEP,
// then in SUB, then in SRC, each time with the archive in the parent; the
// archives nest, and every file comes out of them as it went in.
TEST_P(Archive, TheExampleNestsEachDirectoryInItsParent) {
    write("c/SRC/MAIN.C", "int main() { return 0; }\n");
    write("c/SRC/readme.txt", "read me\n");
    write("c/SRC/SUB/util.c", "void util(void) {}\n");
    write("c/SRC/SUB/DEEP/deep.txt", "deep down\n");
    write("c/SRC/SUB/DEEP/B.BIN", std::string("\0\x01\xff\r\n\x1a binary", 13) + std::string(3000, 'z'));
    Result r = ramix({"/ARC", "C:\\SRC", "ALL.ARC"}, opts());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, banner(build()));
    EXPECT_EQ(ours(r.out), (std::vector<std::string>{
                               "Now working on directory: C:\\SRC\\SUB\\DEEP",
                               "arc a ..\\DEEP.ARC *.* *.arc",
                               "Now working on directory: C:\\SRC\\SUB",
                               "arc a ..\\SUB.ARC *.* *.arc",
                               "Now working on directory: C:\\SRC",
                               "arc a ALL.ARC *.* *.arc",
                           }))
        << r.out;
    // The archives of the subdirectories stay where they were made.
    EXPECT_EQ(archives(), (Names{"SRC/ALL.ARC", "SRC/SUB.ARC", "SRC/SUB/DEEP.ARC"}));

    // SUB, a directory among the matches of "*.*", is no member.
    EXPECT_EQ(listing(path("c/SRC/ALL.ARC")), (Names{"MAIN.C", "README.TXT", "SUB.ARC"}));
    std::string top = extract(path("c/SRC/ALL.ARC"), "x/top");
    std::string sub = member(top, "SUB.ARC");
    EXPECT_EQ(listing(sub), (Names{"UTIL.C", "DEEP.ARC"}));
    std::string mid = extract(sub, "x/sub");
    std::string deep = member(mid, "DEEP.ARC");
    EXPECT_EQ(listing(deep), (Names{"DEEP.TXT", "B.BIN"}));
    std::string low = extract(deep, "x/deep");

    const std::map<std::string, std::string> copies = {
        {"c/SRC/MAIN.C", member(top, "MAIN.C")},
        {"c/SRC/readme.txt", member(top, "readme.txt")},
        {"c/SRC/SUB/util.c", member(mid, "util.c")},
        {"c/SRC/SUB/DEEP/deep.txt", member(low, "deep.txt")},
        {"c/SRC/SUB/DEEP/B.BIN", member(low, "B.BIN")},
    };
    for (const auto& [source, copy] : copies) {
        SCOPED_TRACE(source);
        ASSERT_TRUE(fs::is_regular_file(copy)) << copy;
        EXPECT_EQ(readfile(copy), content(source));
    }
    EXPECT_TRUE(fs::is_empty(path("c/WORK")));
}

// The user's archive name is taken from the tree's top directory, which is
// current when its archiver runs, not from where the program started. A
// name without an extension gets ".ARC", as the archiver names the file,
// and a file of the bare name is left alone.
TEST_P(Archive, TheArchiveNameIsTakenFromTheTreesTop) {
    struct Case {
        const char* name;     // as typed
        const char* line;     // the one command line run
        const char* archive;  // where it lands, below "c"
    };
    const Case cases[] = {
        {"one.arc", "arc a one.arc *.* *.arc", "ONE/one.arc"},
        {"..\\UP.ARC", "arc a ..\\UP.ARC *.* *.arc", "UP.ARC"},
        {"C:\\WORK\\KEEP.ARC", "arc a C:\\WORK\\KEEP.ARC *.* *.arc", "WORK/KEEP.ARC"},
        {"bare", "arc a bare.ARC *.* *.arc", "ONE/bare.ARC"},
        {"a b.arc", "arc a \"a b.arc\" *.* *.arc", "ONE/a b.arc"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        fs::remove_all(path("c"));
        mkdir("c/WORK");
        write("c/ONE/a.txt", "a single directory\n");
        write("c/ONE/bare", "not an archive, and kept\n");
        Result r = ramix({"/ARC", "C:\\ONE", k.name}, opts());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ours(r.out), (std::vector<std::string>{"Now working on directory: C:\\ONE", k.line})) << r.out;
        EXPECT_EQ(archives(), Names{k.archive});
        EXPECT_EQ(listing(path(std::string("c/") + k.archive)), (Names{"A.TXT", "BARE"}));
        EXPECT_EQ(content("c/ONE/bare"), "not an archive, and kept\n");

        // Again, over the old archive, which may be the only match of
        // "*.arc" there: it is made anew, and only it changes.
        const Names before = entries("c");
        write("c/ONE/b.txt", "b\n");
        Result again = ramix({"/ARC", "C:\\ONE", k.name}, opts());
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(again.err, banner(build()));
        EXPECT_EQ(listing(path(std::string("c/") + k.archive)), (Names{"A.TXT", "BARE", "B.TXT"}));
        Names after = before;
        after.insert("ONE/b.txt");
        EXPECT_EQ(entries("c"), after);
    }
}

// A wildcard with the source path stands in every command line in place of
// "*.*", which still ends with "*.arc"; both match without regard to case,
// and only the matching files go in, with the nested archives.
TEST_P(Archive, AWildcardSelectsTheFilesOfEveryDirectory) {
    write("c/SRC/a.txt", "a\n");
    write("c/SRC/B.TXT", "b\n");
    write("c/SRC/c.dat", "c\n");
    write("c/SRC/lib/x.txt", "x\n");
    write("c/SRC/lib/y.c", "y\n");
    mkdir("c/SRC/EMPTY");
    Result r = ramix({"/ARC", "C:\\SRC\\*.TXT", "ALL.ARC"}, opts());
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    for (const std::string& line : ours(r.out))
        if (line.rfind("arc a ", 0) == 0) lines.push_back(line);
    // Subdirectories come in the reverse of their name order.
    EXPECT_EQ(lines, (std::vector<std::string>{"arc a ..\\lib.ARC *.TXT *.arc", "arc a ..\\EMPTY.ARC *.TXT *.arc",
                                               "arc a ALL.ARC *.TXT *.arc"}))
        << r.out;
    // The archiver makes no archive of a directory with nothing to put in.
    EXPECT_EQ(archives(), (Names{"SRC/ALL.ARC", "SRC/lib.ARC"}));
    EXPECT_EQ(listing(path("c/SRC/ALL.ARC")), (Names{"A.TXT", "B.TXT", "LIB.ARC"}));
    EXPECT_EQ(listing(path("c/SRC/lib.ARC")), Names{"X.TXT"});
}

// Archives left by an earlier run are deleted first, with a word unless
// quiet, so that every run makes new ones: a file deleted since is gone
// from them. /QUIET writes none of the program's lines and /A changes
// nothing; every archive is made all the same.
TEST_P(Archive, OldArchivesAreDeletedSoThatEachRunBeginsAfresh) {
    struct Case {
        const char* name;
        Args switches;
        bool verbose;
    };
    const Case cases[] = {{"plain", {}, true}, {"quiet", {"/QUIET"}, false}, {"files", {"/A"}, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        fs::remove_all(path("c/SRC"));
        write("c/SRC/keep.txt", "kept\n");
        write("c/SRC/gone.txt", "deleted before the second run\n");
        write("c/SRC/SUB/s.txt", "s\n");
        write("c/SRC/SUB/old.txt", "deleted too\n");
        Args args{"/ARC", "C:\\SRC", "ALL.ARC"};
        args.insert(args.end(), k.switches.begin(), k.switches.end());

        Result first = ramix(args, opts());
        EXPECT_EQ(first.status, 0) << first.err;
        std::vector<std::string> expected;
        if (k.verbose)
            expected = {"Now working on directory: C:\\SRC\\SUB", "arc a ..\\SUB.ARC *.* *.arc",
                        "Now working on directory: C:\\SRC", "arc a ALL.ARC *.* *.arc"};
        EXPECT_EQ(ours(first.out), expected) << first.out;
        EXPECT_EQ(listing(path("c/SRC/ALL.ARC")), (Names{"GONE.TXT", "KEEP.TXT", "SUB.ARC"}));

        fs::remove(path("c/SRC/gone.txt"));
        fs::remove(path("c/SRC/SUB/old.txt"));
        Result second = ramix(args, opts());
        EXPECT_EQ(second.status, 0) << second.err;
        // An old archive goes only once its new one is made.
        if (k.verbose)
            expected = {"Now working on directory: C:\\SRC\\SUB", "arc a ..\\SUB.ARC *.* *.arc",
                        "Deleting old archive ..\\SUB.ARC",      "Now working on directory: C:\\SRC",
                        "arc a ALL.ARC *.* *.arc",               "Deleting old archive ALL.ARC"};
        EXPECT_EQ(ours(second.out), expected) << second.out;
        EXPECT_EQ(second.err, banner(build()));
        EXPECT_EQ(listing(path("c/SRC/ALL.ARC")), (Names{"KEEP.TXT", "SUB.ARC"}));
        EXPECT_EQ(listing(path("c/SRC/SUB.ARC")), Names{"S.TXT"});
        // Nothing is left where the old archives were set aside.
        EXPECT_EQ(entries("c/SRC"), (Names{"ALL.ARC", "SUB/", "SUB.ARC", "SUB/s.txt", "keep.txt"}));
    }
}

// The archiver writes a temporary file readable by its owner alone and
// renames it into place; every archive, nested or the top one, new or
// replacing an old one, has the permissions any file the program makes
// has: 0666 less the umask the program was started with.
TEST_P(Archive, ArchivesGetTheModeOfAFileTheProgramMakes) {
    struct Case {
        const char* umask;
        unsigned mode;
    };
    const Case cases[] = {{"022", 0644}, {"027", 0640}, {"002", 0664}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string("umask ") + k.umask);
        fs::remove_all(path("c/SRC"));
        write("c/SRC/a.txt", "a\n");
        write("c/SRC/SUB/s.txt", "s\n");
        // An old archive of the top directory, with a mode of its own.
        write("c/SRC/ALL.ARC", "old\n");
        chmod("c/SRC/ALL.ARC", 0600);
        Args args{"-c", std::string("umask ") + k.umask + " && exec \"$0\" \"$@\"", binpath(build()), "/ARC",
                  "C:\\SRC", "ALL.ARC", "/QUIET"};
        Result r = runexe("/bin/sh", args, opts());
        EXPECT_EQ(r.status, 0) << r.err;
        for (const char* made : {"c/SRC/SUB.ARC", "c/SRC/ALL.ARC"}) {
            struct stat st {};
            ASSERT_EQ(::stat(path(made).c_str(), &st), 0) << made;
            EXPECT_EQ(st.st_mode & 07777, k.mode) << made;
        }
        EXPECT_EQ(listing(path("c/SRC/ALL.ARC")), (Names{"A.TXT", "SUB.ARC"}));
    }
}

// An old archive that can't be deleted, and an archive name taken by
// something that is no plain file, leave that directory unarchived, with
// a word; the entry stays as it was and the walk goes on.
TEST_P(Archive, AnArchiveThatCantBeReplacedLeavesItsDirectoryAlone) {
    const std::string skipped = "C:\\SRC\\SUB is not archived\n";
    struct Case {
        std::string name;
        std::string err;  // after the banner
        bool topmade;
    };
    const Case cases[] = {
        {"readonly", "ramix: cannot delete old archive ..\\SUB.ARC; " + skipped, true},
        // A directory of the tree itself, with a name the archiver would cut.
        {"directory",
         "ramix: the archive name ..\\SUB.ARC.ARC is no DOS name (8 characters, a dot and 3), which the archiver "
         "would cut; C:\\SRC\\SUB.ARC is not archived\n"
         "ramix: ..\\SUB.ARC is not a file that an archive may replace; " + skipped,
         true},
        // The link stands among the top directory's entries too, where no
        // other name matches "*.arc": the interpreter won't hand that
        // pattern to the archiver, which would follow the link.
        {"link",
         "ramix: ..\\SUB.ARC is not a file that an archive may replace; " + skipped + "File not found - *.arc\n" +
             "ramix: passed over 1 symbolic link\n",
         false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        fs::remove_all(path("c"));
        mkdir("c/WORK");
        write("c/SRC/top.txt", "top\n");
        write("c/SRC/SUB/s.txt", "s\n");
        write("c/outside.arc", "outside the tree\n");
        if (k.name == "readonly") {
            write("c/SRC/SUB.ARC", "an old archive, read-only\n");
            chmod("c/SRC/SUB.ARC", 0444);
        } else if (k.name == "directory") {
            mkdir("c/SRC/SUB.ARC");
        } else {
            symlink(path("c/outside.arc"), "c/SRC/SUB.ARC");
        }
        Result r = ramix({"/ARC", "C:\\SRC", "ALL.ARC"}, opts());
        EXPECT_EQ(r.status, 2);  // SUB is not archived
        EXPECT_EQ(r.err, banner(build()) + k.err);
        std::vector<std::string> lines = ours(r.out);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "arc a ..\\SUB.ARC *.* *.arc"), 0) << r.out;
        EXPECT_NE(std::find(lines.begin(), lines.end(), "arc a ALL.ARC *.* *.arc"), lines.end()) << r.out;
        if (k.name == "readonly") {
            EXPECT_EQ(content("c/SRC/SUB.ARC"), "an old archive, read-only\n");
        } else if (k.name == "directory") {
            EXPECT_TRUE(fs::is_empty(path("c/SRC/SUB.ARC")));
        } else {
            EXPECT_TRUE(fs::is_symlink(path("c/SRC/SUB.ARC")));
        }
        EXPECT_EQ(content("c/outside.arc"), "outside the tree\n");
        EXPECT_EQ(fs::exists(path("c/SRC/ALL.ARC")), k.topmade);
        if (k.topmade) {
            EXPECT_TRUE(listing(path("c/SRC/ALL.ARC")).count("TOP.TXT"));
        }
    }
}

// A directory whose archive name ARC would cut (a long name, a name with
// an extension of its own) is said so and not archived; a name with a
// blank is quoted in the command line and archived.
TEST_P(Archive, DirectoryNamesTheArchiverWouldCutAreSkipped) {
    write("c/SRC/t.txt", "t\n");
    write("c/SRC/LONGNAMEDIR/a.txt", "a\n");
    write("c/SRC/SRC.OLD/b.txt", "b\n");
    write("c/SRC/my docs/c.txt", "c\n");
    Result r = ramix({"/ARC", "C:\\SRC", "ALL.ARC"}, opts());
    EXPECT_EQ(r.status, 2);  // two directories are not archived
    const std::string cut = " is no DOS name (8 characters, a dot and 3), which the archiver would cut; ";
    EXPECT_EQ(r.err, banner(build()) + "ramix: the archive name ..\\SRC.OLD.ARC" + cut +
                         "C:\\SRC\\SRC.OLD is not archived\n" + "ramix: the archive name ..\\LONGNAMEDIR.ARC" + cut +
                         "C:\\SRC\\LONGNAMEDIR is not archived\n");
    std::vector<std::string> lines = ours(r.out);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "arc a \"..\\my docs.ARC\" *.* *.arc"), lines.end()) << r.out;
    EXPECT_EQ(archives(), (Names{"SRC/ALL.ARC", "SRC/my docs.ARC"}));
    EXPECT_EQ(listing(path("c/SRC/ALL.ARC")), (Names{"T.TXT", "MY DOCS.ARC"}));
    EXPECT_EQ(listing(path("c/SRC/my docs.ARC")), Names{"C.TXT"});
}

// Entries the systems hide never reach the archiver, not even through a
// pattern that the archiver would expand itself: a link to a file outside
// the drive and a FIFO named like archives. Their directories say so and
// the run neither hangs nor archives what the link names.
TEST_P(Archive, HiddenEntriesNeverReachTheArchiver) {
    write("secret.txt", "SECRET-OUTSIDE\n");
    write("c/SRC/f.txt", "f\n");
    write("c/SRC/LEAF/g.txt", "g\n");
    symlink(path("secret.txt"), "c/SRC/LEAF/x.arc");
    mkdir("c/SRC/PIPE");
    ASSERT_EQ(::mkfifo(path("c/SRC/PIPE/p.arc").c_str(), 0644), 0);
    Options o = opts();
    o.timeout = 20;
    Result r = ramix({"/ARC", "C:\\SRC", "ALL.ARC"}, o);
    EXPECT_FALSE(r.timedout);
    // The interpreter finds nothing for the archiver in LEAF, whose g.txt
    // is then left out of any archive.
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err, banner(build()) + "File not found - *.*\nFile not found - *.arc\n" +
                         "ramix: passed over 1 symbolic link, 1 FIFO\n");
    EXPECT_EQ(archives(), Names{"SRC/ALL.ARC"});
    EXPECT_EQ(listing(path("c/SRC/ALL.ARC")), Names{"F.TXT"});
    EXPECT_EQ(content("c/SRC/ALL.ARC").find("SECRET-OUTSIDE"), std::string::npos);
    EXPECT_TRUE(fs::is_symlink(path("c/SRC/LEAF/x.arc")));
}

// Ctrl-Break while the archiver runs ends it and then the run, as
// interrupted: no later directory is done. The archiver here breaks in
// itself, as the console sends Ctrl-Break to the program and all it runs.
TEST_P(Archive, CtrlBreakWhileTheArchiverRunsEndsTheRun) {
    // The archiver has begun the new archive when the break comes.
    Options o = fakearc("echo begun > \"$2\"\nkill -INT 0\nexec sleep 10\n");
    write("c/SRC/a.txt", "a\n");
    write("c/SRC/SUB/b.txt", "b\n");
    write("c/SRC/SUB.ARC", "the old archive of SUB\n");
    o.breakgroup = true;
    o.timeout = 8;
    Result r = ramix({"/ARC", "C:\\SRC", "ALL.ARC"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.timedout);
    EXPECT_EQ(ours(r.out), (std::vector<std::string>{"Now working on directory: C:\\SRC\\SUB",
                                                     "arc a ..\\SUB.ARC *.* *.arc"}));
    EXPECT_EQ(r.err, banner(build()) + "ramix: interrupted via Ctrl-Break\n");
    // The old archive is back in place of the one begun, and nothing else
    // is left.
    EXPECT_EQ(content("c/SRC/SUB.ARC"), "the old archive of SUB\n");
    EXPECT_EQ(entries("c/SRC"), (Names{"SUB/", "SUB.ARC", "SUB/b.txt", "a.txt"}));
}

// A reader that closes standard output after the first line, as
// `ramix /ARC C:\SRC ALL.ARC | head -1` does, ends the run; whatever
// moment that comes, every archive is either the old one, byte for byte,
// or the new one whole, and nothing set aside is left. With the pipe
// signal at its default and ignored.
TEST_P(Archive, AClosedOutputKeepsEveryArchiveOrMakesItAnew) {
    const std::string first = "Now working on directory: C:\\SRC\\LIB\n";
    const std::map<std::string, Names> renewed = {
        {"c/SRC/ALL.ARC", {"A.TXT", "B.TXT", "DOC.ARC", "LIB.ARC"}},
        {"c/SRC/DOC.ARC", {"D.TXT", "E.TXT"}},
        {"c/SRC/LIB.ARC", {"L.TXT", "M.TXT"}},
    };
    for (bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "pipe signal ignored" : "pipe signal at its default");
        fs::remove_all(path("c/SRC"));
        write("c/SRC/a.txt", "a\n");
        write("c/SRC/DOC/d.txt", "d\n");
        write("c/SRC/LIB/l.txt", "l\n");
        ASSERT_EQ(ramix({"/ARC", "C:\\SRC", "ALL.ARC"}, opts()).status, 0);
        std::map<std::string, std::string> before;
        for (const auto& [archive, names] : renewed) before[archive] = content(archive);
        write("c/SRC/b.txt", "b\n");
        write("c/SRC/DOC/e.txt", "e\n");
        write("c/SRC/LIB/m.txt", "m\n");

        Options o = opts();
        o.closeafter = first.size();
        o.ignorepipesignal = ignored;
        o.timeout = 20;
        Result r = ramix({"/ARC", "C:\\SRC", "ALL.ARC"}, o);
        EXPECT_FALSE(r.timedout);
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out.substr(0, first.size()), first);
        for (const auto& [archive, names] : renewed) {
            SCOPED_TRACE(archive);
            ASSERT_TRUE(fs::is_regular_file(path(archive)));
            if (content(archive) != before[archive]) {
                EXPECT_EQ(listing(path(archive)), names);
            }
        }
        EXPECT_EQ(entries("c/SRC"), (Names{"ALL.ARC", "DOC/", "DOC.ARC", "DOC/d.txt", "DOC/e.txt", "LIB/", "LIB.ARC",
                                           "LIB/l.txt", "LIB/m.txt", "a.txt", "b.txt"}));
    }
}

// An archiver that fails, or that ends well but makes no archive, leaves
// the old archive as it was, in place of anything it began, and the
// directory is reported; the walk goes on.
TEST_P(Archive, AFailingArchiverPutsTheOldArchiveBack) {
    struct Case {
        const char* name;
        const char* script;
        const char* why;
    };
    const Case cases[] = {
        {"fails", "exit 1\n", "the archiver failed"},
        {"fails after beginning", "echo partial > \"$2\"\nexit 1\n", "the archiver failed"},
        {"makes nothing", "exit 0\n", "the archiver made no archive"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        fs::remove_all(path("c/SRC"));
        write("c/SRC/a.txt", "a\n");
        write("c/SRC/SUB/s.txt", "s\n");
        write("c/SRC/SUB.ARC", "the old archive of SUB\n");
        write("c/SRC/ALL.ARC", "the old archive of SRC\n");
        Result r = ramix({"/ARC", "C:\\SRC", "ALL.ARC"}, fakearc(k.script));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, banner(build()) + "ramix: can't archive C:\\SRC\\SUB: " + k.why +
                             "; the old archive ..\\SUB.ARC is kept\n" + "ramix: can't archive C:\\SRC: " + k.why +
                             "; the old archive ALL.ARC is kept\n");
        std::vector<std::string> mine = ours(r.out);
        EXPECT_EQ(std::count_if(mine.begin(), mine.end(),
                                [](const std::string& line) { return line.rfind("Deleting old archive", 0) == 0; }),
                  0)
            << r.out;
        EXPECT_EQ(content("c/SRC/SUB.ARC"), "the old archive of SUB\n");
        EXPECT_EQ(content("c/SRC/ALL.ARC"), "the old archive of SRC\n");
        EXPECT_EQ(entries("c/SRC"), (Names{"ALL.ARC", "SUB/", "SUB.ARC", "SUB/s.txt", "a.txt"}));
    }
}

// With standard input no terminal (here /dev/null), nobody can answer the
// archiver's question about a member name too long for its records, which
// it would ask for ever: such a directory is reported and keeps its old
// archive, and the walk goes on. Only the names that the command line
// hands the archiver count: visible files matching the wildcard or
// "*.arc".
TEST_P(Archive, LongMemberNamesWithNobodyToAnswer) {
    struct Case {
        const char* source;
        const char* file;      // put in C:\T\SUB
        bool hidden;
        const char* reported;  // nullptr: SUB is archived
    };
    const Case cases[] = {
        {"C:\\T", "LONGFILENAME.TXT", false, "LONGFILENAME.TXT"},
        {"C:\\T", "abcdefgh.ijk", false, nullptr},
        {"C:\\T\\*.C", "LONGFILENAME.TXT", false, nullptr},
        {"C:\\T\\*.C", "OLDARCHS.ARC", false, nullptr},
        {"C:\\T\\*.C", "OLDARCHIVES.ARC", false, "OLDARCHIVES.ARC"},
        {"C:\\T", "HIDDENLONGNAME.TXT", true, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.source) + " " + k.file);
        fs::remove_all(path("c/T"));
        write("c/T/t.c", "t\n");
        write("c/T/SUB/s.c", "s\n");
        ASSERT_EQ(runexe(arc_, {"a", "../SUB.ARC", "s.c"}, {{}, path("c/T/SUB"), ""}).status, 0);
        const std::string old = content("c/T/SUB.ARC");
        write(std::string("c/T/SUB/") + k.file, "x\n");
        if (k.hidden && !dosattrib(std::string("c/T/SUB/") + k.file, "0x22")) continue;
        Options o = opts();
        o.timeout = 20;  // a run that waited for an answer would never end: a busy machine still ends in time
        Result r = ramix({"/ARC", k.source, "ALL.ARC"}, o);
        EXPECT_FALSE(r.timedout);
        EXPECT_EQ(r.status, k.reported != nullptr ? 2 : 0);  // a directory reported is not archived
        if (k.reported != nullptr) {
            EXPECT_EQ(r.err, banner(build()) + "ramix: can't archive C:\\T\\SUB: " + k.reported +
                                 " is not an 8.3 name\n");
            EXPECT_EQ(content("c/T/SUB.ARC"), old);
        } else {
            EXPECT_EQ(r.err, banner(build()));
            EXPECT_NE(content("c/T/SUB.ARC"), old);
        }
        EXPECT_EQ(listing(path("c/T/ALL.ARC")), (Names{"T.C", "SUB.ARC"}));
    }
}

// The command needs exactly two paths, and an archive name that names a
// file; otherwise nothing is archived at all.
TEST_P(Archive, PathsAndNamesThatCantServe) {
    write("c/SRC/a.txt", "a\n");
    struct Case {
        Args args;
        std::string err;  // after the banner
    };
    const std::vector<Case> cases = {
        {{"/ARC"}, usagetext()},
        {{"/ARC", "C:\\SRC"}, usagetext()},
        // A third path ends the argument loop before any command is chosen.
        {{"/ARC", "C:\\SRC", "ALL.ARC", "MORE"}, "ramix: Incorrect number of parameters\n"},
        {{"/ARC", "C:\\SRC", ""}, "ramix: no archive name given\n"},
        {{"/ARC", "C:\\SRC", "C:\\"}, "ramix: the archive name C:\\ names a drive, not a file\n"},
        // Names that ARC would cut to 8 characters and 3 of an extension.
        {{"/ARC", "C:\\SRC", "with blank.arc"},
         "ramix: the archive name with blank.arc is no DOS name (8 characters, a dot and 3), which the archiver "
         "would cut\n"},
        {{"/ARC", "C:\\SRC", "C:\\WORK\\ALL.ARCHIVE"},
         "ramix: the archive name C:\\WORK\\ALL.ARCHIVE is no DOS name (8 characters, a dot and 3), which the "
         "archiver would cut\n"},
        {{"/ARC", "C:\\SRC", "toolongname"},
         "ramix: the archive name toolongname.ARC is no DOS name (8 characters, a dot and 3), which the archiver "
         "would cut\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(joined(k.args));
        Result r = ramix(k.args, opts());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, banner(build()) + k.err);
        EXPECT_EQ(archives(), Names{});
    }
    EXPECT_FALSE(fs::exists(path("c.arc")));
}

// A directory that can't be entered is said so and skipped: its archive
// isn't made, and neither the old archive that its name would give from
// where the program started (C:\B.ARC) nor anything else there is
// touched; the other directories are archived. For a tree on the current
// drive and on another one. Run as an unprivileged user, since root enters
// anything.
TEST_P(Archive, ADirectoryThatCantBeEnteredIsSkipped) {
    if (::geteuid() != 0 && ::access("/", W_OK) == 0) GTEST_SKIP() << "can't tell refusals here";
    for (const std::string drive : {"C", "D"}) {
        SCOPED_TRACE(drive);
        fs::remove_all(path("c"));
        fs::remove_all(path("d"));
        std::string tree = drive == "C" ? "c/SRC" : "d/SRC";
        write("c/WORK/w.txt", "where the program starts\n");
        // A real archive, which an archiver run in the wrong place would
        // add to.
        write("c/DECOY.TXT", "an archive that must stay\n");
        ASSERT_EQ(runexe(arc_, {"a", "B.ARC", "DECOY.TXT"}, {{}, path("c"), ""}).status, 0);
        fs::remove(path("c/DECOY.TXT"));
        const std::string decoy = content("c/B.ARC");
        write(tree + "/a.txt", "a\n");
        write(tree + "/A/x.txt", "x\n");
        write(tree + "/B/y.txt", "y\n");
        write(tree + "/C/z.txt", "z\n");
        mkdir("d");
        for (const std::string& dir : std::vector<std::string>{"", "c", "c/WORK", "d", tree, tree + "/A", tree + "/C"})
            chmod(dir, 0777);
        chmod("c/B.ARC", 0666);
        chmod(tree + "/B", 0755 & ~0111);  // listed, not entered
        Options o = drives("CD", "c/WORK");
        o.uid = 65534;
        std::string top = drive + ":\\SRC";
        Result r = ramix({"/ARC", top, "ALL.ARC"}, o);
        EXPECT_EQ(r.status, 2);  // B is not archived
        EXPECT_EQ(r.err, banner(build()) + "ramix: cannot change into " + top + "\\B; it is not archived\n");
        EXPECT_EQ(ours(r.out), (std::vector<std::string>{
                                   "Now working on directory: " + top + "\\C", "arc a ..\\C.ARC *.* *.arc",
                                   "Now working on directory: " + top + "\\A", "arc a ..\\A.ARC *.* *.arc",
                                   "Now working on directory: " + top, "arc a ALL.ARC *.* *.arc"}))
            << r.out;
        EXPECT_EQ(content("c/B.ARC"), decoy);
        EXPECT_EQ(content("c/WORK/w.txt"), "where the program starts\n");
        EXPECT_EQ(fs::exists(path(tree + "/B.ARC")), false);
        EXPECT_EQ(listing(path(tree + "/ALL.ARC")), (Names{"A.ARC", "A.TXT", "C.ARC"}));
        std::error_code ec;
        EXPECT_EQ(std::distance(fs::directory_iterator(path("c/WORK"), ec), fs::directory_iterator()), 1);
    }
}

// A run killed with its whole process group while an archiver runs leaves
// the old archive aside under a hidden name that bears the run's id, the
// archive's name empty or holding what the archiver made. The next run
// puts it back or, beside a new archive, removes it, and says so; then it
// archives as always: every archive under its name, nothing left aside.
// Killed in a subdirectory's step and in the top directory's, before the
// archiver began and after it made the new archive.
TEST_P(Archive, ARunKilledWhileTheArchiverRunsLeavesNoArchiveAside) {
    struct Case {
        const char* name;
        const char* line;      // the archiver's line the kill waits for
        const char* archive;   // below c/SRC: its archive name
        bool made;             // the archiver made the new archive before the kill
        const char* recovery;  // what the next run says, %s the aside's id
    };
    const Case cases[] = {
        {"subdirectory, before", "arc a ..\\SUB.ARC", "SUB.ARC", false,
         "ramix: put back the old archive ..\\SUB.ARC of C:\\SRC\\SUB, left aside by a run that ended\n"},
        {"subdirectory, after", "arc a ..\\SUB.ARC", "SUB.ARC", true,
         "ramix: removed ..\\SUB.ARC~%s, an old archive of C:\\SRC\\SUB left aside by a run that ended, as "
         "..\\SUB.ARC is there\n"},
        {"top, before", "arc a ALL.ARC", "ALL.ARC", false,
         "ramix: put back the old archive ALL.ARC of C:\\SRC, left aside by a run that ended\n"},
        {"top, after", "arc a ALL.ARC", "ALL.ARC", true,
         "ramix: removed ALL.ARC~%s, an old archive of C:\\SRC left aside by a run that ended, as ALL.ARC is "
         "there\n"},
    };
    write("c/probe", "");
    if (!dosattrib("c/probe", "0x22")) GTEST_SKIP() << "no extended attributes here, so no hidden file";
    fs::remove(path("c/probe"));
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        fs::remove_all(path("c/SRC"));
        write("c/SRC/a.txt", "a\n");
        write("c/SRC/SUB/s.txt", "s\n");
        ASSERT_EQ(ramix({"/ARC", "C:\\SRC", "ALL.ARC"}, opts()).status, 0);
        const std::string old = content(std::string("c/SRC/") + k.archive);
        write("c/SRC/b.txt", "b\n");
        write("c/SRC/SUB/t.txt", "t\n");

        // The archiver of that archive stops itself, before or after the
        // real one's work, and the group is killed once it has stopped.
        const std::string real = "\"" + arc_ + "\" \"$@\"\n";
        Options o = fakearc(std::string("case \"$2\" in *") + k.archive + ") ;; *) exec " + real + "esac\n" +
                            (k.made ? real + "kill -STOP $$\n" : "kill -STOP $$\nexec " + real));
        o.breakgroup = true;
        o.inputafter = k.line;
        int killed = 0;
        o.whenshown = [&](int pid) {
            killed = pid;
            EXPECT_TRUE(testsupport::wait_until([&] {
                for (int member : testsupport::group_members(pid))
                    if (testsupport::proc_state(testsupport::proc_dir(member)) == 'T') return true;
                return false;
            })) << "the archiver did not stop";
            ::kill(-pid, SIGKILL);
        };
        Result r = ramix({"/ARC", "C:\\SRC", "ALL.ARC"}, o);
        ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;
        const std::string aside = std::string(k.archive) + "~" + base36(killed);
        ASSERT_EQ(content("c/SRC/" + aside), old);
        ASSERT_EQ(exists(std::string("c/SRC/") + k.archive), k.made);

        Result next = ramix({"/ARC", "C:\\SRC", "ALL.ARC"}, opts());
        EXPECT_EQ(next.status, 0) << next.err;
        char said[256];
        std::snprintf(said, sizeof said, k.recovery, base36(killed).c_str());
        EXPECT_EQ(next.err, banner(build()) + said);
        EXPECT_EQ(entries("c/SRC"), (Names{"ALL.ARC", "SUB/", "SUB.ARC", "SUB/s.txt", "SUB/t.txt", "a.txt", "b.txt"}));
        EXPECT_EQ(listing(path("c/SRC/ALL.ARC")), (Names{"A.TXT", "B.TXT", "SUB.ARC"}));
        EXPECT_EQ(listing(path("c/SRC/SUB.ARC")), (Names{"S.TXT", "T.TXT"}));
    }
}

// What a run finds beside the archive name it is about to make: an old
// archive left aside by a run that ended is put back where the name is
// free and removed beside an archive (of two, one is put back and the
// other removed); one of a run still going on (a running sleep's id) is
// left alone, as is a visible file of that form, which no run set aside.
TEST_P(Archive, OldArchivesLeftAsideAreTakenBackOnlyFromRunsThatEnded) {
    write("c/probe", "");
    if (!dosattrib("c/probe", "0x22")) GTEST_SKIP() << "no extended attributes here, so no hidden file";
    fs::remove(path("c/probe"));
    Sleeper live;
    const std::string ended = base36(endedpid()), ended2 = base36(endedpid()), running = base36(live.pid());
    ASSERT_NE(ended, ended2);
    struct Aside {
        std::string id;
        bool hidden;
    };
    struct Case {
        const char* name;
        bool archive;               // an archive under SUB.ARC at the start
        std::vector<Aside> asides;  // SUB.ARC~ID, each holding an old archive
        std::vector<bool> kept;     // for each aside: left where it was
        bool putback;               // an aside became SUB.ARC before it was archived anew
    };
    const std::vector<Case> cases = {
        {"ended, the name free", false, {{ended, true}}, {false}, true},
        {"ended, beside an archive", true, {{ended, true}}, {false}, false},
        {"two ended", false, {{ended, true}, {ended2, true}}, {false, false}, true},
        {"running, the name free", false, {{running, true}}, {true}, false},
        {"running, beside an archive", true, {{running, true}}, {true}, false},
        {"ended, visible", false, {{ended, false}}, {true}, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        fs::remove_all(path("c/SRC"));
        write("c/SRC/SUB/s.txt", "s\n");
        write("c/SRC/SUB/old.txt", "in the old archive only\n");
        ASSERT_EQ(runexe(arc_, {"a", "../SUB.ARC", "old.txt"}, {{}, path("c/SRC/SUB"), ""}).status, 0);
        fs::remove(path("c/SRC/SUB/old.txt"));
        const std::string old = content("c/SRC/SUB.ARC");
        for (const Aside& a : k.asides) {
            fs::copy_file(path("c/SRC/SUB.ARC"), path("c/SRC/SUB.ARC~" + a.id));
            if (a.hidden) {
                ASSERT_TRUE(dosattrib("c/SRC/SUB.ARC~" + a.id, "0x22"));
            }
        }
        if (!k.archive) fs::remove(path("c/SRC/SUB.ARC"));

        Result r = ramix({"/ARC", "C:\\SRC\\SUB", "..\\SUB.ARC"}, opts());
        EXPECT_EQ(r.status, 0) << r.err;
        std::string said = banner(build());
        bool taken = k.archive;
        std::vector<std::string> order;
        for (const Aside& a : k.asides) order.push_back(a.id);
        std::sort(order.begin(), order.end());
        for (std::size_t i = 0; i < order.size(); ++i) {
            auto it = std::find_if(k.asides.begin(), k.asides.end(), [&](const Aside& a) { return a.id == order[i]; });
            if (k.kept[static_cast<std::size_t>(it - k.asides.begin())]) continue;
            if (!taken)
                said += "ramix: put back the old archive ..\\SUB.ARC of C:\\SRC\\SUB, left aside by a run that ended\n";
            else
                said += "ramix: removed ..\\SUB.ARC~" + order[i] +
                        ", an old archive of C:\\SRC\\SUB left aside by a run that ended, as ..\\SUB.ARC is there\n";
            taken = true;
        }
        EXPECT_EQ(r.err, said);
        // The archive is made anew: the old one's member is gone from it.
        EXPECT_EQ(listing(path("c/SRC/SUB.ARC")), Names{"S.TXT"});
        ASSERT_FALSE(ours(r.out).empty());
        EXPECT_EQ(ours(r.out).back(), k.archive || k.putback ? "Deleting old archive ..\\SUB.ARC"
                                                              : "arc a ..\\SUB.ARC *.* *.arc");
        Names left{"SUB/", "SUB.ARC", "SUB/s.txt"};
        for (std::size_t i = 0; i < k.asides.size(); ++i) {
            const std::string name = "SUB.ARC~" + k.asides[i].id;
            if (k.kept[i]) {
                left.insert(name);
                EXPECT_EQ(content("c/SRC/" + name), old);
            }
        }
        EXPECT_EQ(entries("c/SRC"), left);
    }
}

// An old archive is moved aside under its name and six characters more,
// within the path limit of 63, whatever the run's process id: a name of
// 57 characters is archived anew, one of 58 keeps its old archive, said
// so, and the directory is not archived.
TEST_P(Archive, AnArchiveNameThatLeavesNoRoomForItsAsideKeepsItsOldArchive) {
    const std::string folder = "WORK/AAAAAAAAAA/BBBBBBBBBB/CCCCCCCCCC/DDDDDDDDDD";
    struct Case {
        std::string name;  // in folder
        bool archived;
    };
    const Case cases[] = {{"A.ARC", true}, {"AB.ARC", false}};
    for (const Case& k : cases) {
        std::string dos = "C:\\" + folder + "\\" + k.name;
        std::replace(dos.begin(), dos.end(), '/', '\\');
        SCOPED_TRACE(dos);
        ASSERT_EQ(dos.size(), k.archived ? 57u : 58u);
        fs::remove_all(path("c"));
        write("c/SRC/a.txt", "a\n");
        mkdir("c/" + folder);
        write("c/" + folder + "/" + k.name, "the old archive\n");
        Result r = ramix({"/ARC", "C:\\SRC", dos}, opts());
        EXPECT_EQ(r.status, k.archived ? 0 : 2);
        if (k.archived) {
            EXPECT_EQ(r.err, banner(build()));
            EXPECT_EQ(listing(path("c/" + folder + "/" + k.name)), Names{"A.TXT"});
        } else {
            EXPECT_EQ(r.err, banner(build()) + "ramix: can't archive C:\\SRC: the old archive " + dos +
                                 " can't be moved aside\n");
            EXPECT_EQ(content("c/" + folder + "/" + k.name), "the old archive\n");
        }
        EXPECT_EQ(entries("c/" + folder), Names{k.name});
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, Archive, ::testing::ValuesIn(kBuilds), buildname);

}  // namespace
}  // namespace cli
