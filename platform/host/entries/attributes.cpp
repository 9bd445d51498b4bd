#include "platform/host/entries/attributes.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <optional>

#include "platform/host/core/changes.h"
#include "platform/host/core/hostio.h"
#include "platform/host/core/names.h"
#include "platform/host/entries/fileparts.h"
#include "platform/host/lookup/dirs.h"
#include "platform/host/lookup/paths.h"
#include "platform/host/volume/volume.h"

namespace host {

unsigned listing_type_bits(unsigned char d_type) {
    switch (d_type) {
        case DT_DIR:
            return kDirectory;
        case DT_LNK:
        case DT_FIFO:
        case DT_SOCK:
        case DT_CHR:
        case DT_BLK:
            return kSystem;
        default:
            return 0;
    }
}

namespace {

// The bits that follow from the entry's type, permissions and name alone.
unsigned type_attributes(mode_t mode, std::string_view name) {
    unsigned bits = 0;
    if (S_ISDIR(mode)) bits |= kDirectory;
    else if (!S_ISREG(mode)) bits |= kSystem;
    if ((S_ISDIR(mode) || S_ISREG(mode)) && (mode & S_IWUSR) == 0) bits |= kReadOnly;
    if (is_foreign_name(name)) bits |= kSystem;
    return bits;
}

// An entry held open without following a link (O_PATH) and checked to be
// the very one expected: a file or a directory. Its /proc path then names
// exactly it for the calls that take a path.
struct HeldEntry {
    UniqueFd fd;
    struct stat st {};
    std::string path;
};

// Tells of the entry held in dir that it changed: what was read ahead of
// it no longer holds. Only a file with other names elsewhere reaches
// other directories' listings.
void changed(const OpenDir& dir, const HeldEntry& entry) {
    struct stat st = entry.st;
    if (!several_names(entry.fd.get(), st)) st.st_nlink = 1;
    entry_changed(dir.dev(), dir.ino(), st);
}

// Holds the entry name of dir, which must be the one expected describes.
OrErrno<HeldEntry> hold(const OpenDir& dir, const char* name, const struct stat& expected) {
    HeldEntry held;
    held.fd.reset(::openat(dir.fd(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!held.fd) return failure("openat", errno);
    if (::fstat(held.fd.get(), &held.st) != 0) return failure("fstat", errno);
    if (!same_entry(held.st, expected) || !(S_ISREG(held.st.st_mode) || S_ISDIR(held.st.st_mode)))
        return verdict(EACCES);  // swapped for something else meanwhile
    held.path = fd_path(held.fd.get());
    return held;
}

// The file this process made and named last (note_new_file), for the
// program's thread: while known, and no change was made since (at is
// changes_made() then; a child's run counts as one), dos_path (as
// DosPath::text spells it) names a regular file that st describes and
// that has no stored attributes.
struct NewFile {
    bool known = false;
    std::uint64_t at = 0;
    std::string dos_path;
    struct stat st {};
};

NewFile& new_file() {
    static NewFile file;
    return file;
}

// Whether the file just made is the one dos_path names: made gets its
// stat. It was made without stored attributes, so that stat says all it
// has. A path spelled as DosPath::text spelled the one it was made by
// names it whatever the current drive and directories (it names its drive
// and starts at its root), and needs no normalising; path gets the
// normalised one where it had to be normalised.
bool just_made(std::string_view dos_path, std::optional<DosPath>& path, struct stat& made) {
    NewFile& file = new_file();
    bool known = file.known && file.at == changes_made();
    file.known = false;
    if (!known) return false;
    if (dos_path != file.dos_path) {
        path = normalise(dos_path);
        if (path->text() != file.dos_path) return false;
    }
    made = file.st;
    return true;
}

// Gives the file just made under path (made is its stat) the attributes
// asked for, without looking again at what it holds: it has no stored
// ones. False where path no longer leads to it: the caller looks it up as
// any other entry.
bool set_on_new_file(const DosPath& path, const struct stat& made, unsigned attributes, Status& rc) {
    HostPath h = resolve_name(path, HostText::kNone);
    if (h.presence != Presence::kFound || h.is_root || is_foreign_name(h.name)) return false;
    OrErrno<HeldEntry> entry = hold(*h.parent, h.name.c_str(), made);
    if (!entry || !S_ISREG(entry->st.st_mode)) return false;
    rc = attribute_store(made.st_dev, entry->fd.get())
             .change(entry->path.c_str(), entry->st, AttributeStore::Record{}, attributes);
    changed(*h.parent, *entry);
    return true;
}

// Sets the attributes of the entry name of an open directory, whose lstat
// is st; the entry is reached without following a link and must still be
// the one st describes. copied is what its copy saw of it, when its
// attributes are set after one.
Status set_entry_attributes(const OpenDir& dir, const char* name, const struct stat& st, unsigned attributes,
                            const AttributeStore::Copied* copied) {
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return verdict(EACCES);
    const AttributeStore& store = attribute_store(st.st_dev, dir.fd());
    AttributeStore::Record old = store.record(dir.fd(), name, st.st_dev);
    if (!store.changes(st, old, attributes)) return {};
    OrErrno<HeldEntry> entry = hold(dir, name, st);
    if (!entry) return entry.why();
    Status rc = store.change(entry->path.c_str(), entry->st, old, attributes, copied);
    changed(dir, *entry);
    return rc;
}

}  // namespace

unsigned entry_attributes(int dirfd, const char* name, std::string_view base, const EntryStat& st) {
    unsigned bits = type_attributes(st.mode, base);
    if (!S_ISREG(st.mode) && !S_ISDIR(st.mode)) return bits;  // no attributes kept for those
    return attribute_store(st.dev, dirfd).bits(dirfd, name, st, bits);
}

OrErrno<unsigned> get_attributes(std::string_view dos_path) {
    HostPath h = resolve(dos_path, HostText::kNone);
    if (h.presence != Presence::kFound) return found_status(h).why();
    if (h.is_root) return unsigned{kDirectory};
    return entry_attributes(h.parent->fd(), h.name.c_str(), h.name, entry_stat(h.st));
}

Status give_default_mode(std::string_view dos_path) {
    // The umask can only be read by setting it; it is set back at once, and
    // only the program's thread makes files.
    static const mode_t made_mode = [] {
        mode_t mask = ::umask(0);
        ::umask(mask);
        return 0666 & ~mask;
    }();
    HostPath h = resolve(dos_path, HostText::kNone);
    if (h.presence != Presence::kFound) return found_status(h);
    if (h.is_root || is_foreign_name(h.name) || !S_ISREG(h.st.st_mode)) return verdict(EACCES);
    OrErrno<HeldEntry> entry = hold(*h.parent, h.name.c_str(), h.st);
    if (!entry) return entry.why();
    mode_t mode = (entry->st.st_mode & S_IWUSR) != 0 ? made_mode : made_mode & ~mode_t{0222};
    if ((entry->st.st_mode & 07777) == mode) return {};
    if (::chmod(entry->path.c_str(), mode) != 0) return failure("chmod", errno);
    changed(*h.parent, *entry);
    return {};
}

void note_new_file(const std::string& dos_path, const struct stat& st) {
    NewFile& file = new_file();
    file.dos_path = dos_path;
    file.st = st;
    file.known = S_ISREG(st.st_mode);
    file.at = changes_made();
}

Status set_attributes(std::string_view dos_path, unsigned attributes) {
    std::optional<DosPath> normalised;
    struct stat made {};
    bool fresh = just_made(dos_path, normalised, made);
    // Its volume was looked at when it was made: no descriptor is needed.
    if (fresh && !attribute_store(made.st_dev, -1).changes(made, AttributeStore::Record{}, attributes)) return {};
    if (!normalised) normalised = normalise(dos_path);
    const DosPath& path = *normalised;
    if (fresh) {
        Status rc;
        if (set_on_new_file(path, made, attributes, rc)) return rc;
    }
    HostPath h = resolve(path, HostText::kNone);
    if (h.presence != Presence::kFound) return found_status(h);
    if (h.is_root) return verdict(EACCES);
    // Links, devices and entries with foreign names are never touched.
    if (is_foreign_name(h.name)) return verdict(EACCES);
    // The source of the copy just made: the change is measured against
    // what the copy saw.
    AttributeStore::Copied copied;
    bool after_copy = take_copied_source(path, copied);
    return set_entry_attributes(*h.parent, h.name.c_str(), h.st, attributes, after_copy ? &copied : nullptr);
}

}  // namespace host
