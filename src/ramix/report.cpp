#include "ramix/report.h"

#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ramix/globals.h"
#include "sys/sys.h"

namespace ramix {

namespace {

volatile std::sig_atomic_t breakseen = 0;
bool outputreported = false;

// Writes what standard output holds, so that a message comes after the
// lines listed before it, and says once that standard output failed.
void flushoutput() {
    std::fflush(stdout);
    const char* reason = sys::outputerror();
    if (reason == nullptr || outputreported) return;
    outputreported = true;
    std::fprintf(stderr, "ramix: could not write standard output: %s\n", reason);
}

void vreport(const char* format, std::va_list args) {
    flushoutput();
    std::fputs("ramix: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputs("\n", stderr);
}

const char* const usagetext[] = {
    "Usage: ramix {/sw/sw..} path1{wildcard}{/sw/sw..} {path2{/sw/sw..}} \"call\"",
    "\n",
    "\tramix/C path1{wild} path2        Copy tree\n",
    "\tramix/D path1{wild}              Delete tree\n",
    "\tramix/ARC path1{wild} arcname    Archive via ARC\n",
    "\tramix/T path1{wild}              Total space used\n",
    "\tramix path1{wild}                Directory display\n",
    "\tramix path1{wild} path2 /call \"macro\" /before \"macro\" /after \"macro\"\n",
    "\tmacros: $s=source, $d=dest, $g=>, $l=<, $p=|, $c=current dir\n",
    "\t        $f=filename, $b=filesize, $$=$, $q=\"\n",
    "\n\tSwitches:\n",
    "\t   /A    Enumerate files and directories\n",
    "\t   /H    Include hidden files\n",
    "\t   /V    Set verify switch ON\n",
    "\t   /U    (for copy) Copy files with archive bit on\n",
    "\t   /DATE (for copy) Copy files with later date\n",
    "\t   /O    (for copy) Copy files and overwrite destination\n",
    "\t   /Q    (copy/del) Query before copy or delete\n",
    "\t   /YES  (copy/del) Don't ask any questions..just do it\n",
    "\t   /DIR  (display)  Display <DIR> for directories\n",
    "\t   /BAT  (call) Don't do commands, just echo to stdout\n",
    "\t   /QUIET   Don't write informative messages to stdout\n",
    "\t   /SILENT  Don't write messages or errors anywhere!\n",
};

}  // namespace

void fatalerr(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    vreport(format, args);
    va_end(args);
    std::exit(1);
}

#if RAMIX_OS2
void printerr(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    vreport(format, args);
    va_end(args);
}
#endif

void usage() {
    for (const char* piece : usagetext) std::fputs(piece, stderr);
    std::exit(1);
}

// A signal handler may not touch the stdio streams or call exit, since the
// program may be inside either when the signal comes. So the handler sets
// the verify state back and leaves a mark; the program ends itself through
// fatalerr at its next safe point, which flushes standard output. Waits for
// input or a child are broken off by the signal, so that point comes soon.
// A second Ctrl-Break before then ends the process at once.
void inthndlr(int) {
    sys::setverify(oldverify);
    if (breakseen) sys::breakexit("ramix: interrupted via Ctrl-Break\n");
    breakseen = 1;
}

void checkbreak() {
    if (sys::outputclosed()) std::exit(1);
    if (sys::outputerror() != nullptr) {
        flushoutput();
        std::exit(1);
    }
    if (breakseen) fatalerr("interrupted via Ctrl-Break");
}

void copybounded(char* buffer, std::size_t size, std::string_view text, const char* what) {
    if (text.size() >= size) {
        fatalerr("%s is longer than %zu characters: %s", what, size - 1, shown(text).c_str());
    }
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
}

namespace {

constexpr std::size_t kShownCharacters = 80;
constexpr const char* kEllipsis = "\xe2\x80\xa6";

// Length of the valid UTF-8 character at the start of text (1 for ASCII),
// with its code point; 0 when the first byte starts none.
std::size_t character(std::string_view text, std::uint32_t& code) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    std::size_t length = lead < 0x80   ? 1
                         : lead < 0xC2 ? 0
                         : lead < 0xE0 ? 2
                         : lead < 0xF0 ? 3
                         : lead < 0xF5 ? 4
                                       : 0;
    if (length == 0 || length > text.size()) return 0;
    code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        code = code << 6 | (byte(i) & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and code points past U+10FFFF.
    if (length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) return 0;
    if (length == 4 && (code < 0x10000 || code > 0x10FFFF)) return 0;
    return length;
}

bool iscontrol(std::uint32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

void escape(std::string& out, std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        out += "\\x";
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
}

}  // namespace

std::string shown(std::string_view text) {
    std::string out;
    std::size_t count = 0;
    while (!text.empty()) {
        if (count == kShownCharacters) {
            out += kEllipsis;
            break;
        }
        std::uint32_t code = 0;
        std::size_t length = character(text, code);
        if (length == 0)
            escape(out, text.substr(0, 1));
        else if (iscontrol(code))
            escape(out, text.substr(0, length));
        else
            out.append(text.substr(0, length));
        text.remove_prefix(length == 0 ? 1 : length);
        ++count;
    }
    return out;
}

}  // namespace ramix
