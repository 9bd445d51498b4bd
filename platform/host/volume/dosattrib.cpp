#include "platform/host/volume/dosattrib.h"

#include <cstdint>
#include <cstdio>

#include "platform/host/core/attrbits.h"

namespace host {

namespace {

// The bits this system sets: read-only, hidden, system, archive.
constexpr std::uint32_t kOwnedBits = kReadOnly | kHidden | kSystem | kArchive;
// "Normal": none of the others. Dropped whenever the word is rewritten, so
// that it never stands beside a bit that contradicts it.
constexpr std::uint32_t kNormalBit = 0x80;
constexpr std::size_t kMaxDigits = 8;

enum class Form { kNone, kText, kBinary };

// Where the parts of a value lie.
struct Layout {
    Form form = Form::kNone;
    std::uint32_t word = 0;    // the attribute word, or the text's value
    std::size_t text = 0;      // bytes of text before its NUL
    std::size_t header = 0;    // offset of the two version words
    std::size_t record = 0;    // offset of the version's record
    std::size_t word_at = 0;   // offset of the attribute word
};

unsigned byte_at(std::string_view v, std::size_t i) { return static_cast<unsigned char>(v[i]); }

unsigned le16(std::string_view v, std::size_t at) { return byte_at(v, at) | byte_at(v, at + 1) << 8; }

std::uint32_t le32(std::string_view v, std::size_t at) {
    return static_cast<std::uint32_t>(le16(v, at)) | static_cast<std::uint32_t>(le16(v, at + 2)) << 16;
}

void put_le32(std::string& v, std::size_t at, std::uint32_t word) {
    for (int i = 0; i < 4; ++i) v[at + static_cast<std::size_t>(i)] = static_cast<char>((word >> (8 * i)) & 0xFF);
}

// "0x" or "0X" and one to eight hex digits, nothing else.
bool parse_hex(std::string_view text, std::uint32_t& value) {
    if (text.size() < 3 || text.size() > 2 + kMaxDigits || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return false;
    std::uint32_t bits = 0;
    for (char c : text.substr(2)) {
        unsigned v;
        if (c >= '0' && c <= '9') v = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') v = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') v = static_cast<unsigned>(c - 'A' + 10);
        else return false;
        bits = bits << 4 | v;
    }
    value = bits;
    return true;
}

// The whole length of a version's record, 0 for a version not known here.
std::size_t record_size(unsigned version) {
    switch (version) {
    case 1: return 40;
    case 3: return 44;
    case 4: return 24;
    case 5: return 16;
    default: return 0;
    }
}

Layout parse(std::string_view v) {
    Layout out;
    std::size_t nul = v.find('\0');
    std::string_view text = v.substr(0, nul);
    std::uint32_t text_bits = 0;
    bool hex = parse_hex(text, text_bits);
    if (!hex && !text.empty()) return out;
    if (nul != std::string_view::npos) {
        std::size_t header = nul + 1;
        header += header & 1;
        // Every offset is checked against the size before it is read.
        if (header <= v.size() && v.size() - header >= 4) {
            unsigned version = le16(v, header);
            std::size_t record = (header + 4 + 3) & ~std::size_t{3};
            std::size_t size = record_size(version);
            if (le16(v, header + 2) == version && size != 0 && record <= v.size() && v.size() - record >= size) {
                out.form = Form::kBinary;
                out.text = text.size();
                out.header = header;
                out.record = record;
                out.word_at = record + (version == 1 ? 0 : 4);
                out.word = le32(v, out.word_at);
                return out;
            }
        }
    }
    if (hex) {
        out.form = Form::kText;
        out.text = text.size();
        out.word = text_bits;
    }
    return out;
}

// "0x" and the word in lower-case hex, with at least digits digits.
std::string hex_text(std::uint32_t word, std::size_t digits) {
    char text[2 + kMaxDigits + 1];
    int n = std::snprintf(text, sizeof text, "0x%0*x", static_cast<int>(digits), static_cast<unsigned>(word));
    return std::string(text, static_cast<std::size_t>(n));
}

}  // namespace

DosAttrib read_dos_attrib(const char* value, std::size_t n) {
    DosAttrib out;
    if (value == nullptr) return out;
    Layout layout = parse(std::string_view(value, n));
    if (layout.form == Form::kNone) return out;
    out.bits = static_cast<int>(layout.word & 0xFF);
    out.text = layout.form == Form::kText;
    return out;
}

int decode_dos_attrib(const char* value, std::size_t n) { return read_dos_attrib(value, n).bits; }

std::string encode_dos_attrib(std::string_view old_value, bool had_old, unsigned bits) {
    Layout old = had_old ? parse(old_value) : Layout{};
    std::uint32_t word = old.form == Form::kNone ? 0 : old.word;
    word = (word & ~(kOwnedBits | kNormalBit)) | (bits & kOwnedBits);
    if (old.form != Form::kBinary) return hex_text(word, 0);

    std::string out(old_value);
    put_le32(out, old.word_at, word);
    if (old.text == 0) return out;
    // Readers of the text alone must see the same bits as Samba sees.
    std::string text = hex_text(word, old.text - 2);
    text[1] = out[1];  // "0x" or "0X" as it was
    if (text.size() == old.text) return out.replace(0, text.size(), text);

    // The text grew: the header follows it at the offsets the layout
    // demands, then the record and whatever came after it, unchanged.
    std::string rebuilt = text;
    rebuilt += '\0';
    if (rebuilt.size() % 2 != 0) rebuilt += '\0';
    rebuilt.append(out, old.header, 4);
    while (rebuilt.size() % 4 != 0) rebuilt += '\0';
    rebuilt.append(out, old.record, std::string::npos);
    return rebuilt;
}

}  // namespace host
