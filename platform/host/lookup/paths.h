// DOS paths: normalised against the drive map and the current
// directories, and resolved to host paths.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/host/core/result.h"
#include "platform/host/lookup/dirs.h"

namespace host {

// A normalised DOS path: a drive and the components below its root, with
// "." and ".." applied ("..' at the root stays at the root) and the
// spelling of each component kept.
struct DosPath {
    int drive = 0;                  // 0 is A
    std::vector<std::string> parts;
    // The directory its parts begin with, where normalise took it apart
    // before (dirs.h); it names nothing once the parts are changed.
    DirParts dir;
    bool is_root() const { return parts.empty(); }
    std::string text() const;       // "C:\A\B", "C:\" at the root
    void write_text(std::string& out) const;  // the same into out, its room reused
};

// Both '\' and '/' separate components. "X:" in front names the drive,
// otherwise the current drive; a path not starting with a separator is
// taken from that drive's current directory.
DosPath normalise(std::string_view dos_path);

// What a lookup found of the last component. Where the directory that
// would hold it can't be had, the resolve failed, and unreached says why;
// the rest is what the operations act on: an open opens what is found, a
// create makes what is missing, and names that clash in case are system
// entries that make_dir and remove_dir refuse with a cause of their own.
enum class Presence {
    kFound,        // the whole path exists
    kLastMissing,  // all directories on the way exist, the last component doesn't
    kClash,        // the last component names two or more entries equal but for
                   // case: system entries, which no path reaches
    kUnreached,    // the directory that would hold it can't be had (unreached)
};

struct HostPath {
    std::string path;      // host path; missing components keep the spelling given
    Presence presence = Presence::kUnreached;
    // Why the resolve failed, for kUnreached: the verdict ENOTDIR ("path
    // not found") where the drive isn't mapped, a directory on the way is
    // missing, isn't one, is a link or a clash, or a component holds what
    // no DOS name can; the failure of the open where it said as much
    // itself (ENAMETOOLONG) or no descriptor was to spare (EMFILE).
    Failure unreached = verdict(ENOTDIR);
    struct stat st {};     // lstat of the path when found
    bool is_root = false;  // the drive's own directory
    // The open directory that holds the last component, and that
    // component's own name (as the host spells it when found, as given
    // otherwise): every operation on the entry goes through these two.
    // Set when every directory on the way exists; not at a drive's root.
    DirRef parent;
    std::string name;
};

// Resolves component by component without regard to case, each directory
// opened relative to the one before it without following a symbolic link,
// so no path leads outside the drive's host directory; a final component
// that is a link is found as the link itself. Names that clash in case
// reach nothing. The directories on the way come from the drive's walk
// cursor (dirs.h): every operation, a change included, acts through them.
// HostText::kNone leaves out the host path (path stays empty), which the
// operations don't need: they act through parent and name alone.
enum class HostText { kWanted, kNone };
HostPath resolve(const DosPath& path, HostText text = HostText::kWanted);
inline HostPath resolve(std::string_view dos_path, HostText text = HostText::kWanted) {
    return resolve(normalise(dos_path), text);
}
// The same without describing the last component: kFound says only that
// its directory's names hold it, and st stays empty (at a drive's root it
// is set). For an operation that opens the entry and looks at what it
// opened instead.
HostPath resolve_name(const DosPath& path, HostText text = HostText::kWanted);
// The same for an open of an entry that the last search of its directory
// served under the very name the path ends in, while the program has
// changed nothing there (served_unchanged): found without a lookup of the
// name or a look at the directory. Where the open then finds nothing, the
// caller resolves the path afresh. Any other path is resolved as
// resolve_name resolves it. The host path is left out either way.
HostPath resolve_served_name(const DosPath& path);
// Whether two DOS paths name one and the same existing entry, by its host
// identity (device and inode): the same folder under two drive letters,
// say, or two names of one file. False where either names nothing.
bool same_entry(std::string_view a, std::string_view b);

// Whether a path was found: success when it was; the verdict ENOENT when
// only the last component is missing, EACCES for a clash, and the
// resolve's failure where the directory that would hold it can't be had.
Status found_status(const HostPath& h);

// Applies the components of a DOS path (separated by '\' or '/') to parts:
// empty components and "." are passed over, ".." drops the last part and
// stays put at the root.
void apply_dos_components(std::string_view text, std::vector<std::string>& parts);

// Appends a component to a host path.
void append_component(std::string& host_path, std::string_view name);

}  // namespace host
