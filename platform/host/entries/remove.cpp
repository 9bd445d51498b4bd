// Files and directories removed, as the systems allow it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/host/entries/fileparts.h"
#include "platform/host/entries/freeing.h"
#include "platform/host/entries/newfile.h"
#include "platform/host/lookup/described.h"

namespace host {

namespace {

// Describes the entry h found by its name alone (resolve_name, not a
// root): its identity and type into h.st, its attributes into bits. As
// the search that served it described it, while the program has changed
// nothing in its directory since; by a look of its own otherwise. False
// when it is gone.
bool describe_found(HostPath& h, unsigned& bits) {
    if (const Described* d = take_served(h.parent->dev(), h.parent->ino(), h.name)) {
        h.st.st_dev = d->st.dev;
        h.st.st_ino = d->st.ino;
        h.st.st_mode = d->st.mode;
        h.st.st_size = static_cast<off_t>(d->st.size);
        bits = d->attributes;
        return true;
    }
    if (::fstatat(h.parent->fd(), h.name.c_str(), &h.st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    bits = attributes_of(h);
    return true;
}

// The modification time of the directory that holds what h names, as the
// lookup that resolved h saw it: what names_removed goes by.
struct timespec parent_seen(const HostPath& h) {
    const struct stat* st = h.parent->current_stat();
    return st != nullptr ? st->st_mtim : timespec{};
}

// After the removal of what h names, whether or not it succeeded.
void name_removed(const HostPath& h, const struct timespec& seen, const Status& removed) {
    if (removed.ok())
        names_removed(*h.parent, h.name, seen);
    else
        names_changed(*h.parent);
}

}  // namespace

Status remove_file(std::string_view dos_path, const HandleTable* held) {
    DosPath path = normalise(dos_path);
    HostPath h = resolve_name(path, HostText::kNone);
    if (held != nullptr && drop_new_files(*held, path, h)) return {};
    if (h.presence != Presence::kFound) return found_status(h);
    if (h.is_root) return refusal(Cause::kDriveRoot);
    struct timespec seen = parent_seen(h);
    unsigned bits = 0;
    if (!describe_found(h, bits)) return verdict(ENOENT);
    if (bits & (kDirectory | kSystem | kReadOnly)) return refusal(refusal_for(bits & ~kHidden));
    // The entry is described (by the search that found it, or just now):
    // unlinkat names only it, and what it removes is never followed
    // anywhere. Its blocks are freed off this thread where they can be.
    UniqueFd holding = hold_for_freeing(h.parent->fd(), h.name.c_str(), h.st);
    Status removed = status_of("unlinkat", ::unlinkat(h.parent->fd(), h.name.c_str(), 0));
    name_removed(h, seen, removed);
    if (removed.ok()) free_later(std::move(holding));
    return removed;
}

Status remove_dir(std::string_view dos_path) {
    DosPath path = normalise(dos_path);
    HostPath h = resolve_name(path, HostText::kNone);
    // A missing directory is a path not found, a clash a system entry.
    if (h.presence == Presence::kLastMissing) return verdict(ENOTDIR);
    if (h.presence == Presence::kClash) return refusal(Cause::kHiddenOrSystem);
    if (h.presence != Presence::kFound) return found_status(h);
    if (h.is_root) return refusal(Cause::kDriveRoot);
    struct timespec seen = parent_seen(h);
    unsigned bits = 0;
    if (!describe_found(h, bits)) return verdict(ENOTDIR);
    if (bits & kSystem) return refusal(Cause::kHiddenOrSystem);
    if (!(bits & kDirectory)) return verdict(ENOTDIR);
    if (bits & kReadOnly) return refusal(Cause::kReadOnly);
    if (in_use_by_a_drive(h.st)) return refusal(Cause::kCurrentDirectory);
    // Whatever the directory holds, system entries included, keeps it; a
    // link swapped in meanwhile is no directory to remove.
    Status removed = status_of("unlinkat", ::unlinkat(h.parent->fd(), h.name.c_str(), AT_REMOVEDIR));
    if (removed.ok()) forget_open_directory(h.st.st_dev, h.st.st_ino);
    name_removed(h, seen, removed);
    forget_names(h.st.st_dev, h.st.st_ino);
    return removed;
}

}  // namespace host
