// The command line of the interpreter: commands joined by pipes, each of
// words and redirections, read as COMMAND.COM reads them.
//
//   - Blanks (spaces and tabs) separate words; double quotes group a word
//     and are removed from it ("a b"c is the one word `a bc`). A quote
//     left open runs to the end of the line.
//   - Outside quotes, '|' ends one command and starts the next, and '<',
//     '>' and '>>' take the word after them (blanks between allowed) as
//     the file to read from, write to or append to, wherever they stand.
//   - Every other character, ';', '&', '$' and '`' included, is plain text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct Word {
    std::string text;   // as the command sees it: quotes removed
    bool quoted = false;  // some of it was in quotes
    bool wild = false;    // holds '*' or '?' outside quotes
};

enum class RedirectKind { kIn, kOut, kAppend };

struct Redirect {
    RedirectKind kind = RedirectKind::kOut;
    Word target;
};

struct Command {
    std::vector<Word> words;  // the command's name first
    std::vector<Redirect> redirects;
    // The text of the first word as written (quotes kept), and the text
    // after it up to the end of the command with the redirections cut
    // out: what ECHO shows.
    std::string first_raw;
    std::string rest;
};

// Splits a line into the commands of its pipe. False and a message when a
// redirection names no file or a pipe has a side without a command. A
// line of blanks gives one command without words.
bool parse_line(std::string_view line, std::vector<Command>& out, std::string& error);

}  // namespace shell
