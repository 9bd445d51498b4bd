// The manual page's examples work as written: every "$ " line of the
// example blocks of EXAMPLES is run by a POSIX shell in an empty folder,
// with the built programs first in PATH, and what it writes to the terminal
// (standard output and standard error together) must be the lines below it.
#include <cstdlib>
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

}  // namespace
}  // namespace cli
