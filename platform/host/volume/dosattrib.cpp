#include "platform/host/volume/dosattrib.h"

#include <sys/xattr.h>

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/host/core/attrbits.h"
#include "platform/host/core/hostio.h"

namespace host {

namespace {

// The bits this system sets: read-only, hidden, system, archive.
constexpr std::uint32_t kOwnedBits = kReadOnly | kHidden | kSystem | kArchive;
// Those kept in the word alone: read-only lives in the permissions.
constexpr unsigned kStoredBits = kHidden | kSystem | kArchive;
// Those that nothing but the word keeps: a volume without extended
// attributes has archive set on every file, and none of these.
constexpr unsigned kKeptOnlyStored = kHidden | kSystem;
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
    const char* end = text.data() + text.size();
    auto [at, ec] = std::from_chars(text.data() + 2, end, value, 16);
    return ec == std::errc() && at == end;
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

namespace {

// The value of user.DOSATTRIB of the entry name in the directory dirfd,
// in text where it fits (this runs for every entry a search reaches),
// else in room. False when it is absent or can't be read.
using Text = char[256];
bool read_dos_value(int dirfd, const char* name, dev_t dev, Text& text, std::string& room, std::string_view& value) {
    if (!volume_has(dev, Trait::kXattrs)) return false;
    OrErrno<std::size_t> n = read_xattr(dirfd, name, kDosAttribName, text, sizeof text);
    if (n.ok()) {
        value = std::string_view(text, *n);
        return true;
    }
    if (n.error() != ERANGE) {
        (void)volume_refuses(dev, Trait::kXattrs, n.error());
        return false;
    }
    // A value longer than the usual: ask for its size, then read it whole.
    OrErrno<std::size_t> size = read_xattr(dirfd, name, kDosAttribName, nullptr, 0);
    if (!size.ok() || *size == 0) return false;
    room.resize(*size);
    n = read_xattr(dirfd, name, kDosAttribName, room.data(), room.size());
    if (!n.ok()) return false;
    value = std::string_view(room.data(), *n);
    return true;
}

// The mark of a file: its modification time and size, and with identity
// its inode number ("1700000000.250000000 4096 1312").
constexpr std::size_t kMarkSize = 80;
int format_mark(char (&out)[kMarkSize], const EntryStat& st, bool identity) {
    int n = std::snprintf(out, sizeof out, "%" PRId64 ".%09ld %" PRIu64, static_cast<std::int64_t>(st.mtime.tv_sec),
                          static_cast<long>(st.mtime.tv_nsec), st.size);
    if (!identity) return n;
    return n + std::snprintf(out + n, sizeof out - static_cast<std::size_t>(n), " %" PRIu64,
                             static_cast<std::uint64_t>(st.ino));
}

// Whether a file whose stored bits lack archive has it all the same, as
// dosattrib.h tells; text says the bits came from hex text alone. A mark
// without the inode number is one written where inode numbers can't be
// trusted, or by a clear that followed no copy.
bool archive_despite_stored(int dirfd, const char* name, const EntryStat& st, bool text) {
    char recorded[kMarkSize];
    OrErrno<std::size_t> n = read_xattr(dirfd, name, kArchivedName, recorded, sizeof recorded - 1);
    if (!n.ok() || *n == 0) return text;
    recorded[*n] = '\0';
    char now[kMarkSize];
    format_mark(now, st, false);
    if (std::strcmp(recorded, now) == 0) return false;
    if (!volume_has(st.dev, Trait::kTrustedInodes, dirfd)) return true;
    format_mark(now, st, true);
    return std::strcmp(recorded, now) != 0;
}

class DosAttribStore final : public AttributeStore {
public:
    unsigned bits(int dirfd, const char* name, const EntryStat& st, unsigned known) const override {
        bool file = S_ISREG(st.mode);
        Text text;
        std::string room;
        std::string_view value;
        DosAttrib stored;
        if (read_dos_value(dirfd, name, st.dev, text, room, value)) stored = read_dos_attrib(value.data(), value.size());
        if (stored.bits < 0) return known | (file ? kArchive : 0u);
        known |= static_cast<unsigned>(stored.bits) & kStoredBits;
        if (file && !(known & kArchive) && archive_despite_stored(dirfd, name, st, stored.text)) known |= kArchive;
        return known;
    }

    Record record(int dirfd, const char* name, dev_t dev) const override {
        Text text;
        std::string_view value;
        Record old;
        old.had = read_dos_value(dirfd, name, dev, text, old.value, value);
        if (old.had) old.value = std::string(value);
        return old;
    }

    bool changes(const struct stat& st, const Record& old, unsigned attributes) const override {
        mode_t seen = st.st_mode & 07777;
        return value_to_write(st, old, attributes) || unkept(st, attributes) ||
               seen != ((attributes & kReadOnly) ? (seen & ~mode_t{0222}) : (seen | S_IWUSR));
    }

    Status change(const char* path, const struct stat& st, const Record& old, unsigned attributes,
                  const Copied* copied) const override {
        bool file = S_ISREG(st.st_mode);
        unsigned wanted = attributes & kStoredBits;
        // A change after the copy's last look: the copy doesn't hold it,
        // and the file keeps its archive bit, and all else, for the next
        // copy to take.
        if (copied != nullptr && file && !(wanted & kArchive) && !still_as_copied(entry_stat(st), *copied))
            return verdict(EBUSY);
        bool write = value_to_write(st, old, attributes);
        mode_t mode = st.st_mode & 07777;
        mode_t final_mode = (attributes & kReadOnly) ? (mode & ~mode_t{0222}) : (mode | S_IWUSR);
        // Writing extended attributes needs write permission on the file.
        if (write && (mode & S_IWUSR) == 0) {
            if (::chmod(path, mode | S_IWUSR) != 0) return failure("chmod", errno);
            mode |= S_IWUSR;
        }
        int err = 0;
        if (write) {
            // Samba takes read-only from the stored word too, so it says
            // what the permissions will say.
            std::string value = encode_dos_attrib(old.value, old.had, wanted | (attributes & kReadOnly));
            if (::setxattr(path, kDosAttribName, value.data(), value.size(), 0) != 0) {
                err = errno;
                // Where the volume refuses them, the archive bit just
                // doesn't stick; hidden and system not kept is a failure.
                if (volume_refuses(st.st_dev, Trait::kXattrs, err) && !(wanted & kKeptOnlyStored)) err = 0;
            } else if (file && !(wanted & kArchive)) {
                // What the copy saw is what it holds; a change made since,
                // even one that came too late to be seen here, then differs
                // from the mark.
                char mark[kMarkSize];
                int m = copied != nullptr ? format_mark(mark, copied->seen, copied->identity)
                                          : format_mark(mark, entry_stat(st), false);
                if (::setxattr(path, kArchivedName, mark, static_cast<std::size_t>(m), 0) != 0) err = errno;
            } else {
                (void)::removexattr(path, kArchivedName);
            }
        }
        if (final_mode != mode && ::chmod(path, final_mode) != 0 && err == 0) err = errno;
        if (err == 0 && unkept(st, attributes)) err = ENOTSUP;
        if (err != 0) return failure(err);
        return {};
    }

    bool mark_temporary(int fd, dev_t dev) const override {
        if (!volume_has(dev, Trait::kXattrs)) return false;
        std::string value = encode_dos_attrib({}, false, kHidden | kSystem);
        if (::fsetxattr(fd, kDosAttribName, value.data(), value.size(), 0) == 0) return true;
        (void)volume_refuses(dev, Trait::kXattrs, errno);
        return false;
    }

    Status unmark_temporary(int fd) const override {
        if (::fremovexattr(fd, kDosAttribName) == 0 || errno == ENODATA) return {};
        return failure("fremovexattr", errno);
    }

private:
    // Whether hidden or system are asked for on a volume known to refuse
    // extended attributes, where nothing can keep them.
    static bool unkept(const struct stat& st, unsigned attributes) {
        return (attributes & kKeptOnlyStored) && !volume_has(st.st_dev, Trait::kXattrs);
    }

    // Whether user.DOSATTRIB is to be written to give the entry st
    // describes, whose record is old, the attributes asked for.
    static bool value_to_write(const struct stat& st, const Record& old, unsigned attributes) {
        unsigned wanted = attributes & kStoredBits;
        return volume_has(st.st_dev, Trait::kXattrs) && !(!old.had && wanted == (S_ISREG(st.st_mode) ? kArchive : 0u));
    }
};

}  // namespace

const AttributeStore& dos_attrib_store() {
    static const DosAttribStore store;
    return store;
}

}  // namespace host
