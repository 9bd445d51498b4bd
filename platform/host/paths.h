// DOS paths: normalised against the drive map and the current
// directories, and resolved to host paths.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

namespace host {

// A normalised DOS path: a drive and the components below its root, with
// "." and ".." applied ("..' at the root stays at the root) and the
// spelling of each component kept.
struct DosPath {
    int drive = 0;                  // 0 is A
    std::vector<std::string> parts;
    bool is_root() const { return parts.empty(); }
    std::string text() const;       // "C:\A\B", "C:\" at the root
};

// Both '\' and '/' separate components. "X:" in front names the drive,
// otherwise the current drive; a path not starting with a separator is
// taken from that drive's current directory.
DosPath normalise(std::string_view dos_path);

enum class Presence {
    kFound,        // the whole path exists
    kLastMissing,  // all directories on the way exist, the last component doesn't
    kPathMissing,  // a directory on the way is missing, not a directory, or a symbolic link
    kNoDrive,      // the map doesn't name the drive
};

struct HostPath {
    std::string path;      // host path; missing components keep the spelling given
    Presence presence = Presence::kNoDrive;
    struct stat st {};     // lstat of the path when found
    bool is_root = false;  // the drive's own directory
};

// Resolves component by component without regard to case: an exact match
// wins, otherwise the first match in name order. A symbolic link is never
// passed through, so no path leads outside the drive's host directory; a
// final component that is a link is found as the link itself.
HostPath resolve(const DosPath& path);
inline HostPath resolve(std::string_view dos_path) { return resolve(normalise(dos_path)); }

// The code for a path that wasn't found: 0 when found, 2 when only the
// last component is missing, 3 otherwise.
int presence_error(Presence presence);

// Applies the components of a DOS path (separated by '\' or '/') to parts:
// empty components and "." are passed over, ".." drops the last part and
// stays put at the root.
void apply_dos_components(std::string_view text, std::vector<std::string>& parts);

// Appends a component to a host path.
void append_component(std::string& host_path, std::string_view name);

// Drops what the case-insensitive lookups remember.
void clear_lookup_cache();

}  // namespace host
