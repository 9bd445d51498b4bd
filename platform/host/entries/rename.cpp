// Names given: an entry renamed within its drive, a directory made.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/host/entries/fileparts.h"
#include "platform/host/entries/freeing.h"
#include "platform/host/lookup/drives.h"

namespace host {

namespace {

// renameat2 with RENAME_NOREPLACE, so that nothing that appeared under the
// new name meanwhile is replaced. Where the file system can't do that
// (EINVAL, ENOSYS), the new name is looked at first and the plain call
// follows. EINVAL that remains is a directory moved below itself.
Status rename_at(int fromfd, const char* from, int tofd, const char* to) {
    if (with_room([&] { return ::renameat2(fromfd, from, tofd, to, RENAME_NOREPLACE); }) == 0) return {};
    Failure failed = failure("renameat2", errno);
    if (failed.err == EINVAL || failed.err == ENOSYS) {
        struct stat st {};
        if (::fstatat(tofd, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return verdict(EACCES);
        if (with_room([&] { return ::renameat(fromfd, from, tofd, to); }) == 0) return {};
        failed = failure("renameat", errno);
    }
    return failed.err == EINVAL ? verdict(EACCES) : failed;
}

}  // namespace

bool in_use_by_a_drive(const struct stat& st) {
    struct stat cwd {};
    if (::stat(".", &cwd) == 0 && same_entry(cwd, st)) return true;
    for (int index = 0; index < kDriveLetters; ++index) {
        const Drive* d = drive(index);
        if (d == nullptr) continue;
        for (std::size_t k = 0; k <= d->cwd.size(); ++k) {
            OrErrno<DirRef> dir = open_dos_dir(index, d->cwd, k);
            if (!dir.ok()) break;
            const struct stat* ds = (*dir)->current_stat();
            if (ds != nullptr && same_entry(*ds, st)) return true;
        }
    }
    return false;
}

Status rename_entry(std::string_view from, std::string_view to) {
    DosPath from_path = normalise(from);
    DosPath to_path = normalise(to);
    if (from_path.drive != to_path.drive) return verdict(EXDEV);
    HostPath f = resolve(from_path, HostText::kNone);
    if (f.presence != Presence::kFound) return found_status(f);
    if (f.is_root) return verdict(EACCES);
    if (attributes_of(f) & kSystem) return verdict(EACCES);
    bool directory = S_ISDIR(f.st.st_mode);
    if (directory && in_use_by_a_drive(f.st)) return verdict(EACCES);

    HostPath t = resolve(to_path, HostText::kNone);
    std::string new_name;
    if (t.presence == Presence::kLastMissing) {
        new_name = t.name;
    } else if (t.presence == Presence::kFound) {
        // Only another spelling of the entry's own name may be given.
        bool own = !t.is_root && t.parent->dev() == f.parent->dev() && t.parent->ino() == f.parent->ino() &&
                   t.name == f.name && to_path.parts.back() != f.name;
        if (!own) return verdict(EACCES);
        new_name = to_path.parts.back();
    } else {
        return found_status(t);
    }
    Status there = still_there(*f.parent, f.name, f.st);
    if (!there.ok()) return there;
    Status renamed = rename_at(f.parent->fd(), f.name.c_str(), t.parent->fd(), new_name.c_str());
    // The ways kept lead to a renamed directory by its old name.
    if (directory) forget_open_directory(f.st.st_dev, f.st.st_ino);
    names_changed(*f.parent);
    names_changed(*t.parent);
    return renamed;
}

Status make_dir(std::string_view dos_path) {
    HostPath h = resolve(dos_path, HostText::kNone);
    if (h.presence == Presence::kFound)
        return refusal(S_ISDIR(h.st.st_mode)   ? Cause::kIsDirectory
                       : S_ISREG(h.st.st_mode) ? Cause::kIsFile
                                               : Cause::kHiddenOrSystem);
    if (h.presence == Presence::kClash) return refusal(Cause::kHiddenOrSystem);
    if (h.presence != Presence::kLastMissing) return found_status(h);
    Status made = status_of("mkdirat", with_room([&] { return ::mkdirat(h.parent->fd(), h.name.c_str(), 0777); }));
    if (made.ok()) note_added(*h.parent, h.name);
    else names_changed(*h.parent);
    return made;
}

}  // namespace host
