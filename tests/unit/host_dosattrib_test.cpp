// The user.DOSATTRIB codec: hex text, Samba's binary form as Samba writes
// it, values cut short or malformed, and rewriting a value so that only
// its attribute bits change.
#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/host/volume/dosattrib.h"

namespace {

using namespace std::string_literals;

// Bytes from hex pairs; blanks between them are for reading only.
std::string bytes(std::string_view pairs) {
    std::string out;
    auto nibble = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (pairs[i] == ' ') continue;
        out += static_cast<char>(nibble(pairs[i]) << 4 | nibble(pairs[i + 1]));
        ++i;
    }
    return out;
}

// Decodes from a buffer of exactly the value's size, so that the sanitizer
// build catches a read past its end.
int decode(const std::string& value) {
    std::unique_ptr<char[]> exact(new char[value.size()]);
    value.copy(exact.get(), value.size());
    return host::read_dos_attrib(exact.get(), value.size()).bits;
}

// A creation time as Samba stores it (NTTIME, little-endian).
const std::string kCtime = "b5 e9 12 ef fc 92 dd 01";

// As Samba 4.17 writes them (store dos attributes = yes): a hidden file, a
// hidden directory; the header is 00 00, version 5 twice, 00 00.
const std::string kHiddenFile = bytes("00 00 05 00 05 00 00 00 11 00 00 00 02 00 00 00" + kCtime);
const std::string kHiddenDir = bytes("00 00 05 00 05 00 00 00 11 00 00 00 12 00 00 00" + kCtime);
// Versions 1, 3 and 4, each record whole; the attribute word is 0x06.
const std::string kVersion1 = bytes("00 00 01 00 01 00 00 00 06 00 00 00" + std::string(40, '0') + kCtime +
                                    "00 00 00 00 00 00 00 00");
const std::string kVersion3 = bytes("00 00 03 00 03 00 00 00 11 00 00 00 06 00 00 00" + std::string(40, '0') +
                                    kCtime + "00 00 00 00 00 00 00 00");
const std::string kVersion4 = bytes("00 00 04 00 04 00 00 00 11 00 00 00 06 00 00 00 00 00 00 00 00 00 00 00" +
                                    kCtime);
// Hex text before the binary part, as older Samba wrote it: "0x22", its
// NUL and one byte to an even offset, the versions, two bytes to a
// multiple of four.
const std::string kTextHeader = "0x22\0\0"s + bytes("05 00 05 00 00 00");

TEST(DosAttribDecode, TheFormsAsWritten) {
    struct Case {
        const char* what;
        std::string value;
        int bits;
    } cases[] = {
        {"hex text", "0x22", 0x22},
        {"hex text and NUL", "0x22\0"s, 0x22},
        {"hex text, NUL, anything", "0x24\0junk"s + std::string(300, '\xff'), 0x24},
        {"upper case", "0X06", 0x06},
        {"eight digits", "0x00000022", 0x22},
        {"bits above the low eight", "0x1a2", 0xa2},
        {"Samba 4.17 hidden file", kHiddenFile, 0x02},
        {"Samba 4.17 hidden directory", kHiddenDir, 0x12},
        {"version 1", kVersion1, 0x06},
        {"version 3", kVersion3, 0x06},
        {"version 4", kVersion4, 0x06},
        {"bytes after the record", kHiddenFile + "\x99\x99\x99", 0x02},
        {"valid flags don't gate the word", bytes("00 00 05 00 05 00 00 00 00 00 00 00 02 00 00 00" + kCtime), 0x02},
        {"word above the low eight", bytes("00 00 05 00 05 00 00 00 11 00 00 00 24 08 00 00" + kCtime), 0x24},
        // Samba reads the word and not the text; so do we.
        {"hex text and a record", kTextHeader + bytes("11 00 00 00 04 00 00 00" + kCtime), 0x04},
        {"one-digit text and a record", "0x2\0"s + bytes("05 00 05 00 11 00 00 00 20 00 00 00" + kCtime), 0x20},
        // Hex text followed by anything but a whole record is hex text.
        {"hex text, cut record", kTextHeader + bytes("11 00 00 00 04 00 00 00 b5 e9"), 0x22},
        {"hex text, versions differ", "0x2\0\3\0\x11\x22\xff"s + std::string(40, '\x7f'), 0x02},
    };
    for (const Case& c : cases) EXPECT_EQ(decode(c.value), c.bits) << c.what;
}

TEST(DosAttribDecode, AnythingElseIsNoAttribute) {
    struct Case {
        const char* what;
        std::string value;
    } cases[] = {
        {"empty", ""},
        {"a NUL alone", "\0"s},
        {"no digits", "0x"},
        {"no digits, NUL", "0x\0"s},
        {"nine digits", "0x000000022"},
        {"a blank after the digits", "0x22 "},
        {"not hex", "hello"},
        {"no 0x", "22"},
        {"empty text, no record", "\0junkjunkjunkjunk"s},
        {"version 2", bytes("00 00 02 00 02 00 00 00 11 00 00 00 02 00 00 00" + kCtime + std::string(64, '0'))},
        {"version 0xffff", bytes("00 00 ff ff ff ff 00 00 02 00 00 00" + std::string(96, '0'))},
        {"the copy differs", bytes("00 00 05 00 04 00 00 00 11 00 00 00 02 00 00 00" + kCtime)},
        {"versions at an odd offset", bytes("00 05 00 05 00 00 00 11 00 00 00 02 00 00 00" + kCtime)},
        {"record not at a multiple of four", bytes("00 00 05 00 05 00 11 00 00 00 02 00 00 00" + kCtime)},
        {"text that isn't hex", "hello\0"s + bytes("05 00 05 00 00 00 11 00 00 00 22 00 00 00" + kCtime)},
        {"version 5 without its time", kHiddenFile.substr(0, 16)},
        {"version 1 a byte short", kVersion1.substr(0, kVersion1.size() - 1)},
        {"version 3 a byte short", kVersion3.substr(0, kVersion3.size() - 1)},
        {"version 4 a byte short", kVersion4.substr(0, kVersion4.size() - 1)},
    };
    for (const Case& c : cases) EXPECT_EQ(decode(c.value), -1) << c.what;
}

// Every cut of a binary value is read from its own exact-size buffer: none
// is read past its end, and none short of the whole record counts.
TEST(DosAttribDecode, CutsOfABinaryValue) {
    for (const std::string& whole : {kHiddenFile, kVersion1, kVersion3, kVersion4}) {
        for (std::size_t n = 0; n < whole.size(); ++n) EXPECT_EQ(decode(whole.substr(0, n)), -1) << n;
        EXPECT_NE(decode(whole), -1);
    }
    // With hex text in front, a cut leaves the text's bits.
    std::string texted = kTextHeader + bytes("11 00 00 00 04 00 00 00" + kCtime);
    for (std::size_t n = 4; n < texted.size(); ++n) EXPECT_EQ(decode(texted.substr(0, n)), 0x22) << n;
}

enum : unsigned { R = 0x01, H = 0x02, S = 0x04, V = 0x08, D = 0x10, A = 0x20 };

TEST(DosAttribEncode, OtherValuesBecomeHexText) {
    struct Case {
        const char* what;
        std::string old;
        bool had_old;
        unsigned bits;
        std::string value;
    } cases[] = {
        {"none before", "", false, H | A, "0x22"},
        {"none before, no bits", "", false, 0, "0x0"},
        // Directory and volume come from the host, never from the value.
        {"only the stored bits", "", false, R | H | S | V | D | A, "0x27"},
        {"hex text", "0x22", true, S, "0x4"},
        {"hex text, NUL, junk", "0x822\0junk"s, true, H, "0x802"},
        {"normal dropped", "0x80", true, H, "0x2"},
        {"unreadable", "hello", true, H, "0x2"},
        {"a cut binary value", kHiddenFile.substr(0, 20), true, S, "0x4"},
        {"no old value: old bytes ignored", kHiddenFile, false, S, "0x4"},
    };
    for (const Case& c : cases) EXPECT_EQ(host::encode_dos_attrib(c.old, c.had_old, c.bits), c.value) << c.what;
}

// Only the four bytes of the attribute word may differ; the creation time
// and everything else stay as Samba wrote them.
TEST(DosAttribEncode, BinaryValuesChangeOnlyTheWord) {
    struct Case {
        const char* what;
        std::string old;
        unsigned bits;
        std::size_t word_at;
        std::string word;
    } cases[] = {
        {"4.17 file: system, archive", kHiddenFile, S | A, 12, bytes("24 00 00 00")},
        {"4.17 file: read-only", kHiddenFile, R | A, 12, bytes("21 00 00 00")},
        {"4.17 file: none", kHiddenFile, 0, 12, bytes("00 00 00 00")},
        {"directory bit kept", kHiddenDir, H | S | D, 12, bytes("16 00 00 00")},
        {"other bits kept", bytes("00 00 05 00 05 00 00 00 11 00 00 00 e2 08 01 00" + kCtime), H, 12,
         bytes("42 08 01 00")},
        {"normal dropped", bytes("00 00 05 00 05 00 00 00 11 00 00 00 80 00 00 00" + kCtime), H, 12,
         bytes("02 00 00 00")},
        {"version 1", kVersion1, A, 8, bytes("20 00 00 00")},
        {"version 3", kVersion3, H, 12, bytes("02 00 00 00")},
        {"version 4", kVersion4, S, 12, bytes("04 00 00 00")},
        {"bytes after the record", kHiddenFile + "\x99\x98\x97", S, 12, bytes("04 00 00 00")},
    };
    for (const Case& c : cases) {
        std::string value = host::encode_dos_attrib(c.old, true, c.bits);
        ASSERT_EQ(value.size(), c.old.size()) << c.what;
        std::string expected = c.old;
        expected.replace(c.word_at, 4, c.word);
        EXPECT_EQ(value, expected) << c.what;
        EXPECT_EQ(decode(value), static_cast<int>(static_cast<unsigned char>(c.word[0]))) << c.what;
    }
}

// A binary value's non-empty text is rewritten to the new word: in place
// where the digits fit, else longer, the header after it laid out again.
TEST(DosAttribEncode, TheTextFollowsTheWord) {
    const std::string record = bytes("11 00 00 00 22 00 00 00" + kCtime + "77 66");
    struct Case {
        const char* what;
        std::string old;
        unsigned bits;
        std::string value;
    } cases[] = {
        {"same digits", kTextHeader + record, H | S | A,
         "0x26\0\0"s + bytes("05 00 05 00 00 00 11 00 00 00 26 00 00 00" + kCtime + "77 66")},
        {"fewer digits, zero-padded", kTextHeader + record, H,
         "0x02\0\0"s + bytes("05 00 05 00 00 00 11 00 00 00 02 00 00 00" + kCtime + "77 66")},
        {"eight digits", "0x00000022\0\0"s + bytes("05 00 05 00") + record, S,
         "0x00000004\0\0"s + bytes("05 00 05 00 11 00 00 00 04 00 00 00" + kCtime + "77 66")},
        {"upper-case X kept", "0X2\0"s + bytes("05 00 05 00") + record, S,
         "0X4\0"s + bytes("05 00 05 00 11 00 00 00 04 00 00 00" + kCtime + "77 66")},
        {"more digits: laid out again", "0x2\0"s + bytes("05 00 05 00") + record, H | A,
         "0x22\0\0"s + bytes("05 00 05 00 00 00 11 00 00 00 22 00 00 00" + kCtime + "77 66")},
        {"three digits", "0x2\0"s + bytes("01 00 01 00 22 01 00 00") + std::string(36, '\x55'), H,
         "0x102\0"s + bytes("01 00 01 00 00 00 02 01 00 00") + std::string(36, '\x55')},
    };
    for (const Case& c : cases) {
        std::string value = host::encode_dos_attrib(c.old, true, c.bits);
        EXPECT_EQ(value, c.value) << c.what;
        EXPECT_EQ(decode(value), static_cast<int>(c.bits & 0xFF)) << c.what;
    }
}

}  // namespace
