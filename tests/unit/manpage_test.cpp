// The manual page and the README against the program: every switch of this
// build's tables, every exit status and every "$" sequence that a macro
// knows has an entry of its own in the page, and the page documents no
// switch that the program doesn't have; the README names every switch and
// every exit status too.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ramix/cmdline.h"
#include "ramix/globals.h"
#include "ramix/macros.h"
#include "ramix/report.h"

namespace ramix {
namespace {

std::string readfile(const char* name) {
    std::ifstream in(name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string readpage() { return readfile(RAMIX_MANPAGE); }

// A line of roff as it reads: the escapes the page uses for "-", "\" and
// quotes resolved, font changes and quotes around macro arguments dropped.
std::string plain(const std::string& line) {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\' || i + 1 == line.size()) {
            if (line[i] != '"') out += line[i];
            continue;
        }
        char next = line[++i];
        if (next == '-' || next == '$') {
            out += next;
        } else if (next == 'e') {
            out += '\\';
        } else if (next == 'f' && i + 1 < line.size()) {
            ++i;  // \fB, \fI, \fR
        } else if (next == '(' && i + 2 < line.size()) {
            i += 2;  // \(aq, \(dq, ...
        }
        // \& and \c produce nothing.
    }
    return out;
}

// The words of the tag lines (the line after ".TP") of one section of the
// page, named as in its ".SH" line.
std::set<std::string> tagwords(const std::string& page, const std::string& section) {
    std::set<std::string> words;
    std::istringstream in(page);
    std::string line;
    bool inside = false;
    bool tagnext = false;
    while (std::getline(in, line)) {
        if (line.rfind(".SH ", 0) == 0) {
            inside = line == ".SH " + section;
            tagnext = false;
            continue;
        }
        if (!inside) continue;
        if (line == ".TP") {
            tagnext = true;
            continue;
        }
        if (!tagnext) continue;
        tagnext = false;
        std::istringstream tag(plain(line));
        std::string word;
        tag >> word;  // the macro: .B, .BI, .BR
        while (tag >> word) {
            while (!word.empty() && (word.back() == ',' || word.back() == ';')) word.pop_back();
            words.insert(word);
        }
    }
    return words;
}

std::vector<std::string> tablenames() {
    std::vector<std::string> names;
    for (const switchname* table : {switchnames, switchnames2})
        for (const switchname* entry = table; entry->name != nullptr; ++entry)
            names.push_back(std::string("/") + entry->name);
    return names;
}

TEST(ManPage, EverySwitchOfTheTablesHasAnEntry) {
    const std::string page = readpage();
    ASSERT_FALSE(page.empty()) << "no manual page at " << RAMIX_MANPAGE;
    std::set<std::string> tagged = tagwords(page, "SWITCHES");
    for (const std::string& word : tagwords(page, "COMMANDS")) tagged.insert(word);
    for (const std::string& name : tablenames())
        EXPECT_TRUE(tagged.count(name)) << name << " has no entry in COMMANDS or SWITCHES";
}

// Whether text holds word with no letter or digit on either side.
bool holdsword(const std::string& text, const std::string& word) {
    auto isword = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        bool before = at > 0 && isword(text[at - 1]);
        bool after = at + word.size() < text.size() && isword(text[at + word.size()]);
        if (!before && !after) return true;
    }
    return false;
}

TEST(Readme, NamesEverySwitchOfTheTables) {
    const std::string readme = readfile(RAMIX_README);
    ASSERT_FALSE(readme.empty()) << "no README at " << RAMIX_README;
    for (const std::string& name : tablenames())
        EXPECT_TRUE(holdsword(readme, name)) << name << " is not in the README";
}

// Each status is an entry of the page's EXIT STATUS and a row of the
// README's table.
TEST(ManPage, EveryExitStatusHasAnEntry) {
    const std::set<std::string> tagged = tagwords(readpage(), "EXIT STATUS");
    const std::string readme = readfile(RAMIX_README);
    for (int status : {kStatusDone, kStatusEnded, kStatusUndone}) {
        const std::string number = std::to_string(status);
        EXPECT_TRUE(tagged.count(number)) << "status " << number << " has no entry in EXIT STATUS";
        EXPECT_NE(readme.find("\n| " + number + " |"), std::string::npos)
            << "status " << number << " is no row of the README's table";
    }
}

#if RAMIX_OS2
// The OS/2 build's tables hold every switch of both builds, so a switch
// that the page lists and they lack is one that no build has.
TEST(ManPage, ListsNoSwitchTheProgramLacks) {
    const std::vector<std::string> names = tablenames();
    const std::set<std::string> known(names.begin(), names.end());
    for (const std::string& word : tagwords(readpage(), "SWITCHES")) {
        if (word.size() > 1 && word[0] == '/') {
            EXPECT_TRUE(known.count(word)) << word << " is listed but no switch of the program";
        }
    }
}
#endif

// Every character after "$" that the expansion replaces (in lower case, as
// the page lists them; upper case letters act alike) is an entry of MACROS.
TEST(ManPage, EveryMacroSequenceHasAnEntry) {
    const std::set<std::string> tagged = tagwords(readpage(), "MACROS");
    std::string sequences;
    for (int c = 0x21; c < 0x7f; ++c) {
        if (std::isupper(c)) continue;
        const std::string macro = std::string("$") + static_cast<char>(c);
        std::string out;
        mexpand(macro.c_str(), out, "C:\\SRC", nullptr);
        if (out == macro) continue;
        sequences += macro + " ";
        EXPECT_TRUE(tagged.count(macro)) << macro << " is expanded but has no entry in MACROS";
    }
    // The expansion itself must have been looked at, not a table of nothing.
    EXPECT_NE(sequences.find("$s"), std::string::npos) << sequences;
}

}  // namespace
}  // namespace ramix
