// How messages show arguments and names: the program's routine and the
// host layer's, which must agree, over one table.
#include <gtest/gtest.h>

#include <string>

#include "platform/host/process/messages.h"
#include "ramix/report.h"

namespace {

// Runs one table of inputs through ramix::shown and host::shown and compares both with the same
// expected text, so that a change to one routine alone shows up as a failure. The rows cover
// control bytes, malformed UTF-8 and long texts, some of them built by repeating a short piece.
std::string times(int n, const std::string& piece) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
}

struct Case {
    const char* what;
    std::string in;
    std::string out;
};

// Some literals are split in two, as in "\x07" "b", because a hex escape takes in the hex digits
// that follow it and b is one. The row with a NUL gives its length, since a string made from a
// bare pointer would end at the zero byte.
const Case kCases[] = {
    {"empty", "", ""},
    {"backslashes stay", "C:\\SRC\\A.C", "C:\\SRC\\A.C"},
    {"escape sequence", "\x1b[2Jdone", "\\x1b[2Jdone"},
    {"bell, tab, line end", "a\x07" "b\tc\n", "a\\x07b\\x09c\\x0a"},
    {"NUL inside", std::string("a\0b", 3), "a\\x00b"},
    {"DEL", "x\x7f", "x\\x7f"},
    {"C1 control in UTF-8", "\xc2\x9b" "31m", "\\xc2\\x9b31m"},
    {"printable after C1", "\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},
    {"Latin-1 byte", "caf\xe9", "caf\\xe9"},
    {"sequence cut short", "x\xe2\x82", "x\\xe2\\x82"},
    {"overlong form", "\xc0\xaf", "\\xc0\\xaf"},
    {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    {"four-byte character", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    {"100 KB stays whole", std::string(100 * 1024, 'x'), std::string(100 * 1024, 'x')},
    {"long UTF-8 stays whole", times(200, "\xc3\xa9\xe2\x82\xac"), times(200, "\xc3\xa9\xe2\x82\xac")},
    {"escapes far into a long text", times(200, "x\x1b"), times(200, "x\\x1b")},
    {"a stray byte at the end of a long text", std::string(300, 'x') + "\xff", std::string(300, 'x') + "\\xff"},
    {"an ellipsis of its own stays", "a\xe2\x80\xa6", "a\xe2\x80\xa6"},
};

TEST(Shown, EscapesControlsAndKeepsTextWhole) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ramix::shown(c.in), c.out);
        EXPECT_EQ(host::shown(c.in), c.out);
    }
}

}  // namespace
