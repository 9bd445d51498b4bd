#include "platform/host/volume/ntfsattrib.h"

#include <sys/xattr.h>

#include <cerrno>

#include "platform/host/core/attrbits.h"
#include "platform/host/core/hostio.h"

namespace host {

namespace {

// The bits this system sets, and "normal", which stands only alone.
constexpr std::uint32_t kOwnedBits = kReadOnly | kHidden | kSystem | kArchive;
constexpr std::uint32_t kNormalBit = 0x80;

using Word = unsigned char[4];

std::uint32_t from_be(const Word& w) {
    return static_cast<std::uint32_t>(w[0]) << 24 | static_cast<std::uint32_t>(w[1]) << 16 |
           static_cast<std::uint32_t>(w[2]) << 8 | static_cast<std::uint32_t>(w[3]);
}

void to_be(std::uint32_t word, Word& w) {
    for (int i = 0; i < 4; ++i) w[i] = static_cast<unsigned char>((word >> (24 - 8 * i)) & 0xFF);
}

// The word of the entry name in the directory dirfd; false where it can't
// be read whole.
bool read_word(int dirfd, const char* name, std::uint32_t& word) {
    Word w;
    OrErrno<std::size_t> n = read_xattr(dirfd, name, kNtfsAttribName, reinterpret_cast<char*>(w), sizeof w);
    if (!n.ok() || *n != sizeof w) return false;
    word = from_be(w);
    return true;
}

// The word a record holds; without one, that of an entry just made, as
// ntfs-3g makes it: archive on a file, directory and archive on a
// directory.
std::uint32_t word_of(const AttributeStore::Record& old, mode_t mode) {
    if (!old.had || old.value.size() != sizeof(Word)) return S_ISDIR(mode) ? kDirectory | kArchive : kArchive;
    Word w;
    for (std::size_t i = 0; i < sizeof w; ++i) w[i] = static_cast<unsigned char>(old.value[i]);
    return from_be(w);
}

Status write_word(int fd, const char* path, std::uint32_t word) {
    Word w;
    to_be(word, w);
    int rc = path != nullptr ? ::setxattr(path, kNtfsAttribName, w, sizeof w, 0)
                             : ::fsetxattr(fd, kNtfsAttribName, w, sizeof w, 0);
    if (rc != 0) return failure(path != nullptr ? "setxattr" : "fsetxattr", errno);
    return {};
}

class NtfsAttribStore final : public AttributeStore {
public:
    unsigned bits(int dirfd, const char* name, const EntryStat& st, unsigned known) const override {
        std::uint32_t word = 0;
        if (!read_word(dirfd, name, word)) return known | (S_ISREG(st.mode) ? kArchive : 0u);
        return (known & ~kReadOnly) | (word & kOwnedBits);
    }

    Record record(int dirfd, const char* name, dev_t) const override {
        Record old;
        std::uint32_t word = 0;
        old.had = read_word(dirfd, name, word);
        if (old.had) {
            Word w;
            to_be(word, w);
            old.value.assign(reinterpret_cast<const char*>(w), sizeof w);
        }
        return old;
    }

    bool changes(const struct stat& st, const Record& old, unsigned attributes) const override {
        return (word_of(old, st.st_mode) & kOwnedBits) != (attributes & kOwnedBits);
    }

    Status change(const char* path, const struct stat& st, const Record& old, unsigned attributes,
                  const Copied* copied) const override {
        // A change after the copy's last look keeps the archive bit, and
        // all else, for the next copy to take.
        if (copied != nullptr && S_ISREG(st.st_mode) && !(attributes & kArchive) &&
            !still_as_copied(entry_stat(st), *copied))
            return verdict(EBUSY);
        return write_word(-1, path, ntfs_attrib_word(word_of(old, st.st_mode), attributes));
    }

    bool mark_temporary(int fd, dev_t) const override {
        return write_word(fd, nullptr, kHidden | kSystem | kArchive).ok();
    }

    // The word of a file just made, which the rename that names it keeps.
    Status unmark_temporary(int fd) const override { return write_word(fd, nullptr, kArchive); }
};

}  // namespace

std::uint32_t ntfs_attrib_word(std::uint32_t old, unsigned bits) {
    return (old & ~(kOwnedBits | kNormalBit)) | (bits & kOwnedBits);
}

Told reads_windows_attributes(int fd) {
    Word w;
    ssize_t n = ::getxattr(fd_path(fd).c_str(), kNtfsAttribName, w, sizeof w);
    if (n == static_cast<ssize_t>(sizeof w)) return Told::kYes;
    bool refused = n >= 0 || errno == ENOTSUP || errno == EOPNOTSUPP || errno == ENODATA || errno == ERANGE;
    return refused ? Told::kNo : Told::kNothing;
}

bool has_short_name(int fd) { return ::getxattr(fd_path(fd).c_str(), kNtfsDosName, nullptr, 0) >= 0; }

const AttributeStore& ntfs_attrib_store() {
    static const NtfsAttribStore store;
    return store;
}

}  // namespace host
