// The manual page's examples work as written: every "$ " line of the
// example blocks of EXAMPLES is run by a POSIX shell in an empty folder,
// with the built programs first in PATH, and what it writes to the terminal
// (standard output and standard error together) must be the lines below it.
// And what the page and the README say of a behaviour that is easily got
// wrong is what the programs do: each statement, quoted as a reader reads
// it, beside a run that shows it.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/harness.h"

namespace cli {
namespace {

// The text of one line of an example block, as the reader sees it.
std::string unroff(const std::string& line) {
    static const std::vector<std::pair<std::string, std::string>> escapes{
        {"\\e", "\\"}, {"\\-", "-"}, {"\\(aq", "'"}, {"\\(dq", "\""}, {"\\&", ""},
        {"\\(lq", "\""}, {"\\(rq", "\""}, {"\\(ga", "`"}, {"\\ ", " "},
    };
    std::string out;
    for (std::size_t i = 0; i < line.size();) {
        bool done = false;
        for (const auto& [roff, text] : escapes)
            if (line.compare(i, roff.size(), roff) == 0) {
                out += text;
                i += roff.size();
                done = true;
                break;
            }
        if (!done) out += line[i++];
    }
    return out;
}

struct Step {
    std::string command;
    std::string output;  // lines, each with its line end
};

std::vector<Step> examples() {
    std::ifstream in(RAMIX_MANPAGE);
    std::vector<Step> steps;
    std::string line;
    bool section = false, block = false;
    while (std::getline(in, line)) {
        if (line.rfind(".SH ", 0) == 0) section = line == ".SH EXAMPLES";
        if (!section) continue;
        if (line == ".EX") {
            block = true;
        } else if (line == ".EE") {
            block = false;
        } else if (block) {
            std::string text = unroff(line);
            if (text.rfind("$ ", 0) == 0)
                steps.push_back({text.substr(2), ""});
            else if (!steps.empty())
                steps.back().output += text + "\n";
        }
    }
    return steps;
}

// How many allocation units a file takes depends on the host's file
// system, so those numbers are left out of the comparison.
std::string unitsblanked(const std::string& text) {
    static const std::regex units(R"(\d+ clusters for drive ([A-Z]):  \(\d+K\))");
    return std::regex_replace(text, units, "# clusters for drive $1:  (#K)");
}

class ManPageExamples : public TempTree {};

TEST_F(ManPageExamples, RunAsWritten) {
    const std::vector<Step> steps = examples();
    ASSERT_GE(steps.size(), 2u) << "no examples found in " << RAMIX_MANPAGE;
    const std::string marker = "@@ next example @@";
    std::string script = "exec 2>&1\n";
    for (const Step& s : steps) script += "echo '" + marker + "'\n" + s.command + "\n";
    Options opt;
    opt.cwd = path("");
    const char* hostpath = std::getenv("PATH");
    opt.env = {{"PATH", std::string(RAMIX_BIN_DIR) + ":" + (hostpath ? hostpath : "/usr/bin:/bin")}};
    Result r = runexe("/bin/sh", {"-e", "-c", script}, opt);

    std::vector<std::string> outputs;
    for (const std::string& l : lines(r.out)) {
        if (l == marker)
            outputs.emplace_back();
        else if (!outputs.empty())
            outputs.back() += l + "\n";
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("$ " + steps[i].command);
        ASSERT_LT(i, outputs.size()) << "the shell stopped before this example\n" << r.out << r.err;
        EXPECT_EQ(unitsblanked(outputs[i]), unitsblanked(steps[i].output));
    }
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// ---- Statements of the page and the README -------------------------------

std::string readtext(const char* name) {
    std::ifstream in(name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs of blanks and line ends as one blank.
std::string squeezed(const std::string& text) {
    std::string out;
    for (char c : text) {
        bool blank = c == ' ' || c == '\n' || c == '\t';
        if (!blank) out += c;
        else if (!out.empty() && out.back() != ' ') out += ' ';
    }
    return out;
}

// A macro's arguments, as roff splits them: by blanks, double quotes
// grouping.
std::vector<std::string> arguments(const std::string& text) {
    std::vector<std::string> args;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        if (i == text.size()) break;
        std::string arg;
        if (text[i] == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i) arg += text[i];
            ++i;
        } else {
            for (; i < text.size() && text[i] != ' '; ++i) arg += text[i];
        }
        args.push_back(arg);
    }
    return args;
}

// The page's text as it reads, in one line: font macros give their words
// (the alternating ones without blanks between), other requests nothing,
// "\c" joins a line to the next.
std::string pagetext() {
    std::istringstream in(readtext(RAMIX_MANPAGE));
    std::string text, line;
    while (std::getline(in, line)) {
        if (line.rfind(".\\\"", 0) == 0) continue;
        std::string words = line;
        if (!line.empty() && line[0] == '.') {
            std::string macro = line.substr(0, line.find(' '));
            std::vector<std::string> args =
                arguments(line.size() > macro.size() ? line.substr(macro.size() + 1) : "");
            const bool alternating = macro.size() == 3 && macro != ".SH" && macro != ".TP" && macro != ".TQ";
            words.clear();
            if (macro == ".B" || macro == ".I" || macro == ".SH" || alternating)
                for (const std::string& arg : args) words += (alternating || words.empty() ? "" : " ") + arg;
        }
        bool joined = words.size() >= 2 && words.compare(words.size() - 2, 2, "\\c") == 0;
        if (joined) words.resize(words.size() - 2);
        text += unroff(words);
        if (!joined) text += ' ';
    }
    return squeezed(text);
}

// The README's text as it reads: without the backticks of code, in one
// line.
std::string readmetext() {
    std::string text;
    for (char c : readtext(RAMIX_README))
        if (c != '`') text += c;
    return squeezed(text);
}

#define EXPECT_SAYS(text, statement) \
    EXPECT_NE((text).find(statement), std::string::npos) << "the text no longer says: " << (statement)

class DocStatements : public BuildTree {
protected:
    void SetUp() override {
        BuildTree::SetUp();
        mkdir("c");
    }
    Options opts() const { return drives("C"); }
};

// With no command interpreter to be found, the macro lines are echoed and
// none runs: status 2, as work left undone.
TEST_P(DocStatements, MacrosWithNoInterpreterEndWithStatus2) {
    EXPECT_SAYS(pagetext(), "When there is none, standard error says so once; "
                            "the lines are still echoed and the run ends with status 2.");
    EXPECT_SAYS(readmetext(), "the lines are still echoed and the run ends with status 2, none of them having run.");
    write("c/SRC/A.C", "a\n");
    mkdir("lone");
    mkdir("empty");
    std::filesystem::copy_file(binpath(build()), path("lone/" + build()));
    Options o = opts();
    o.exe = path("lone/" + build());
    o.env.emplace_back("PATH", path("empty"));
    Result r = ramix({"C:\\SRC", "/CALL", "echo $f"}, o);
    EXPECT_NE(r.err.find("no command interpreter"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("echo A.C\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 2);
}

// The questions /Q asks about each file are on standard output, among the
// lines they are about; the delete's question that waits for YES is on
// standard error, with the banner.
TEST_P(DocStatements, PerFileQuestionsGoToStandardOutput) {
    const std::string page = pagetext(), readme = readmetext();
    EXPECT_SAYS(page, "Listings, reports and informative messages go to standard output, and so do the "
                      "questions that /Q asks about each file, among the lines they are about; the banner, "
                      "the usage text, the question of /D that waits for YES, and errors go to standard error.");
    EXPECT_SAYS(page, "Ask before each file, on standard output");
    EXPECT_SAYS(readme, "| /Q | (copy, delete) ask before each file, on standard output |");
    EXPECT_SAYS(readme, "ramix asks first on standard error");
    write("c/SRC/A.C", "a\n");

    Options o = opts();
    o.input = "n";
    Result copy = ramix({"/C", "C:\\SRC", "C:\\NEW", "/Q"}, o);
    EXPECT_EQ(copy.out, "Creating directory: C:\\NEW\nCopy file C:\\SRC\\A.C? (Y/N/A/Q): NO\n");
    EXPECT_EQ(copy.err, banner(build()));
    EXPECT_EQ(copy.status, 0);

    o.input = "yes\nn";
    Result del = ramix({"/D", "C:\\SRC", "/Q"}, o);
    EXPECT_EQ(del.out.rfind("Delete file C:\\SRC\\A.C? (Y/N/A/Q): NO\n", 0), 0u) << del.out;
    EXPECT_EQ(del.err.rfind(banner(build()) + "Are you sure you want to delete C:\\SRC\\*.*? [NO]: ", 0), 0u)
        << del.err;
    EXPECT_EQ(del.err.find("Delete file"), std::string::npos) << del.err;
    EXPECT_TRUE(exists("c/SRC/A.C"));
}

// Each name counts its own size: three names of one file count it three
// times, and a sparse file its whole size, however little of the disk
// either takes.
TEST_P(DocStatements, TotalsReckonClustersFromEachNamesSize) {
    EXPECT_SAYS(pagetext(), "The units are reckoned from each name's size, a file taking at least one: a file "
                            "with several hard links counts once for each name, and a sparse file at its whole "
                            "size");
    EXPECT_SAYS(readmetext(), "a file with several hard links counts once for each of its names, and a sparse file "
                              "at its whole size (five hard links to a 3 GiB file count 15 GiB, a sparse file of "
                              "5 GiB counts 5 GiB)");
    const std::uint64_t linked = 10000, sparse = (std::uint64_t{5} << 20) + 1;
    write("c/T/ONE.DAT", std::string(linked, 'x'));
    ASSERT_EQ(::link(path("c/T/ONE.DAT").c_str(), path("c/T/TWO.DAT").c_str()), 0);
    ASSERT_EQ(::link(path("c/T/ONE.DAT").c_str(), path("c/T/THREE.DAT").c_str()), 0);
    file("c/T/HOLE.DAT");
    ASSERT_EQ(::truncate(path("c/T/HOLE.DAT").c_str(), static_cast<off_t>(sparse)), 0);

    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(path("c").c_str(), &vfs), 0);
    std::uint64_t fragment = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    std::uint64_t unit = std::max<std::uint64_t>(fragment / 512, 1) * 512;
    auto units = [](std::uint64_t size, std::uint64_t of) { return (size + of - 1) / of; };
    std::uint64_t clusters = 3 * units(linked, unit) + units(sparse, unit);
    std::uint64_t floppy = 3 * units(linked, 512) + units(sparse, 512);
    std::uint64_t bytes = 3 * linked + sparse;

    Result r = ramix({"/T", "C:\\T"}, opts());
    EXPECT_EQ(r.out, "Tree C:\\T\\*.* contains 4 files in 1 directories,\n" + std::to_string(bytes) + " bytes (" +
                         std::to_string(bytes >> 10) + "K)\n" + std::to_string(clusters) +
                         " clusters for drive C:  (" + std::to_string(clusters * unit >> 10) + "K)\n" +
                         std::to_string(floppy) + " clusters for floppy drive:  (" +
                         std::to_string(floppy * 512 >> 10) + "K)\n");
    EXPECT_EQ(r.status, 0);
}

// --help keeps the usage text and follows it with the program's own lines,
// whose settings are those of the page's ENVIRONMENT, in its order, each
// with the default the page gives, and each a setting the program reads.
TEST_P(DocStatements, HelpFollowsTheUsageTextWithTheSettings) {
    const std::string page = pagetext(), readme = readmetext();
    EXPECT_SAYS(page, "Write the banner and the usage text to standard output, followed by a few lines of this "
                      "program's own: the switches /I and /DEBUG, which the usage text leaves out, what /SILENT "
                      "still writes, the settings of ENVIRONMENT that begin with RAMIX_, with their defaults, "
                      "and this page; status 0.");
    EXPECT_SAYS(readme, "the usage text as the systems print it, followed by a few lines of this program's own: "
                        "the switches /I and /DEBUG, which the usage text leaves out, that /SILENT still writes "
                        "the banner and the errors that end the run, the settings (RAMIX_DRIVES, RAMIX_THREADS, "
                        "RAMIX_KEEP_MIB, RAMIX_PROGRESS_AFTER) with their defaults, and man ramix.");
    Result r = ramix({"--help"}, opts());
    ASSERT_EQ(r.out.rfind(banner(build()) + usagetext(), 0), 0u) << r.out;
    const std::string notes = r.out.substr(banner(build()).size() + usagetext().size());
    for (const char* said : {"   /I    (display)", "   /DEBUG (ramix-os2 only)",
                             "   /SILENT still writes the banner and the errors that end the run.", "man ramix"})
        EXPECT_NE(notes.find(said), std::string::npos) << said << "\n" << notes;
    for (const std::string& line : lines(notes)) {
        std::size_t columns = 0;
        for (char c : line) columns = c == '\t' ? (columns / 8 + 1) * 8 : columns + 1;
        EXPECT_LE(columns, 79u) << line;
    }

    // The settings, in the order of help, with their defaults.
    std::vector<std::pair<std::string, std::string>> settings;
    for (const std::string& line : lines(notes)) {
        std::size_t at = line.find("RAMIX_");
        if (at == std::string::npos || line.find_first_not_of("\t ") != at) continue;
        std::size_t eq = line.find('=', at), end = line.find(' ', eq);
        settings.emplace_back(line.substr(at, eq - at), line.substr(eq + 1, end - eq - 1));
    }
    const std::vector<std::pair<std::string, std::string>> expected{
        {"RAMIX_DRIVES", "C=/"}, {"RAMIX_THREADS", "auto"}, {"RAMIX_KEEP_MIB", "64"}, {"RAMIX_PROGRESS_AFTER", "1000"}};
    EXPECT_EQ(settings, expected) << notes;
    // The page's ENVIRONMENT names the same, in that order.
    std::vector<std::string> named;
    const std::size_t from = page.find("ENVIRONMENT RAMIX_DRIVES"), to = page.find("EXIT STATUS", from);
    ASSERT_NE(from, std::string::npos);
    for (std::size_t at = page.find("RAMIX_", from); at < to; at = page.find("RAMIX_", at + 1)) {
        std::size_t end = page.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_", at);
        std::string name = page.substr(at, end - at);
        if (std::find(named.begin(), named.end(), name) == named.end()) named.push_back(name);
    }
    std::vector<std::string> helpnames;
    for (const auto& [name, value] : settings) helpnames.push_back(name);
    EXPECT_EQ(named, helpnames);
    EXPECT_SAYS(page, "RAMIX_DRIVES The drive map (see DRIVES); C=/ when unset.");
    EXPECT_SAYS(page, "Unset (or auto), one less than the cores");
    EXPECT_SAYS(page, "64 when unset");
    EXPECT_SAYS(page, "1000 when unset");

    // The program reads them: a value at fault ends the run before anything
    // is done, naming the setting. (RAMIX_PROGRESS_AFTER has no fault: any
    // value that isn't a number is its default.)
    for (const char* name : {"RAMIX_DRIVES", "RAMIX_THREADS", "RAMIX_KEEP_MIB"}) {
        Options o = opts();
        o.env.emplace_back(name, "x");
        Result bad = ramix({"C:\\"}, o);
        EXPECT_NE(bad.err.find(std::string("ramix: ") + name + ":"), std::string::npos) << name << ": " << bad.err;
        EXPECT_EQ(bad.status, 1) << name;
    }
}

// /SILENT leaves out the messages, not the banner or an error that ends
// the run.
TEST_P(DocStatements, SilentStillWritesTheBannerAndFatalErrors) {
    EXPECT_SAYS(readmetext(), "the banner and the errors that end the run are still written |");
    EXPECT_SAYS(pagetext(), "Errors that end the run, the banner and prompts are still written.");
    Result r = ramix({"C:\\NOPE", "/SILENT"}, opts());
    EXPECT_EQ(r.err, banner(build()) + "ramix: path not found: C:\\NOPE\n");
    EXPECT_EQ(r.status, 1);
}

INSTANTIATE_TEST_SUITE_P(Builds, DocStatements, ::testing::ValuesIn(kBuilds), buildname);

// The two builds differ in /DEBUG, and in the copy of a file the
// destination denies access to: ramix-os2 reports it and goes on,
// ramix-dos ends the run there.
class BuildDifferences : public TempTree {};

TEST_F(BuildDifferences, DebugAndTheCopyOfADeniedFile) {
    EXPECT_SAYS(pagetext(), "The two behave alike, except that only ramix-os2 has the /DEBUG trace, and that the "
                            "copy of ramix-os2 goes on after a file it was denied access to (a hidden file or a "
                            "directory of its name at the destination), with status 2 at the end, where the copy "
                            "of ramix-dos ends the run there with status 1.");
    EXPECT_SAYS(readmetext(), "The two behave alike, except that only ramix-os2 has the /DEBUG trace of its path "
                              "handling, and that the copy command of ramix-os2 goes on after a file it was denied "
                              "access to, where ramix-dos stops");
    write("c/SRC/A.C", "a\n");
    write("c/SRC/B.C", "b\n");
    mkdir("c/NEW/A.C");  // a directory where the copy of A.C would go
    struct Case {
        std::string build;
        int debugstatus;
        std::string said;
        bool copiedB;
        int copystatus;
    };
    const Case cases[] = {
        {"ramix-os2", 0, "ramix: access to output file C:\\NEW\\A.C denied (exists as a directory)\n", true, 2},
        {"ramix-dos", 1, "ramix: could not open destination file: C:\\NEW\\A.C (exists as a directory)\n", false, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.build);
        Result debug = run(k.build, {"C:\\SRC", "/DEBUG"}, drives("C"));
        EXPECT_EQ(debug.status, k.debugstatus) << debug.err;
        EXPECT_EQ(parsetrace(debug.out).found, k.debugstatus == 0) << debug.out;

        std::filesystem::remove(path("c/NEW/B.C"));
        Result copy = run(k.build, {"/C", "C:\\SRC", "C:\\NEW", "/QUIET"}, drives("C"));
        EXPECT_EQ(copy.err, banner(k.build) + k.said);
        EXPECT_EQ(exists("c/NEW/B.C"), k.copiedB);
        EXPECT_EQ(copy.status, k.copystatus);
    }
}

}  // namespace
}  // namespace cli
