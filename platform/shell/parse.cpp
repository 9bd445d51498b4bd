/*
 * Splits a line in one pass from left to right, with a single index that the main loop and the
 * word reader both advance. The command being built collects words, redirections and its raw text
 * until a pipe or the end of the line hands it over. Empty sides of a pipe are looked for only
 * after the whole line is read.
 */
#include "platform/shell/parse.h"

namespace shell {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

bool special(char c) { return c == '<' || c == '>' || c == '|'; }

// Reads the word that starts at i, up to a blank or, outside quotes, a
// redirection or pipe; raw gets its characters as written.
Word read_word(std::string_view line, std::size_t& i, std::string& raw) {
    Word w;
    bool quoted = false;
    for (; i < line.size(); ++i) {
        char c = line[i];
        if (c == '"') {
            quoted = !quoted;
            w.quoted = true;
            raw += c;
            continue;
        }
        if (!quoted && (blank(c) || special(c))) break;
        // A quoted "*" reaches the text but leaves wild unset.
        if (!quoted && (c == '*' || c == '?')) w.wild = true;
        w.text += c;
        raw += c;
    }
    return w;
}

}  // namespace

bool parse_line(std::string_view line, std::vector<Command>& out, std::string& error) {
    out.clear();
    error.clear();
    Command cmd;
    std::size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if (blank(c)) {
            // Blanks before the name are dropped and later ones kept, so "ECHO a >F b" leaves " a
            // b" in rest.
            if (!cmd.words.empty()) cmd.rest += c;
            ++i;
        } else if (c == '|') {
            out.push_back(std::move(cmd));
            cmd = Command{};
            ++i;
        } else if (c == '<' || c == '>') {
            Redirect r;
            if (c == '<') {
                r.kind = RedirectKind::kIn;
                ++i;
            } else if (i + 1 < line.size() && line[i + 1] == '>') {
                r.kind = RedirectKind::kAppend;
                i += 2;
            } else {
                r.kind = RedirectKind::kOut;
                ++i;
            }
            while (i < line.size() && blank(line[i])) ++i;
            std::string raw;
            if (i < line.size() && !special(line[i])) r.target = read_word(line, i, raw);
            // Tests the raw text, so a target written as "" passes with an empty name, while ">"
            // before "|" or the line's end fails.
            if (raw.empty()) {
                error = "Syntax error";
                return false;
            }
            cmd.redirects.push_back(std::move(r));
        } else {
            std::string raw;
            Word w = read_word(line, i, raw);
            if (cmd.words.empty()) cmd.first_raw = std::move(raw);
            else cmd.rest += raw;
            cmd.words.push_back(std::move(w));
        }
    }
    // Pushed even without words, so a successful parse gives at least one command; run_line counts
    // on that for its n - 1 pipes.
    out.push_back(std::move(cmd));
    if (out.size() > 1) {
        for (const Command& each : out) {
            if (each.words.empty()) {
                error = "Syntax error";
                return false;
            }
        }
    }
    return true;
}

}  // namespace shell
