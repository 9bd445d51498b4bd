#include "platform/host/lookup/paths.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>

#include "platform/host/lookup/drives.h"
#include "platform/host/core/errors.h"
#include "platform/host/core/names.h"
#include "platform/host/lookup/described.h"

namespace host {

std::string DosPath::text() const {
    std::string out;
    write_text(out);
    return out;
}

void DosPath::write_text(std::string& out) const {
    out.clear();
    out += static_cast<char>('A' + drive);
    out += ":\\";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) out += '\\';
        out += parts[i];
    }
}

void apply_dos_components(std::string_view text, std::vector<std::string>& parts) {
    std::size_t i = 0;
    while (i <= text.size()) {
        // A plain scan: find_first_of would search its set for every byte.
        std::size_t j = i;
        while (j < text.size() && text[j] != '\\' && text[j] != '/') ++j;
        std::string_view part = text.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.emplace_back(part);
        }
        i = j + 1;
    }
}

namespace {

DosPath normalise_whole(std::string_view dos_path) {
    DosPath p;
    std::string_view rest = dos_path;
    char first = dos_path.empty() ? '\0' : fold(dos_path[0]);
    if (dos_path.size() >= 2 && dos_path[1] == ':' && first >= 'A' && first <= 'Z') {
        p.drive = first - 'A';
        rest.remove_prefix(2);
    } else {
        p.drive = current_drive();
    }
    bool absolute = !rest.empty() && (rest[0] == '\\' || rest[0] == '/');
    const Drive* d = absolute ? nullptr : drive(p.drive);
    // Room for every component at once, rather than growing part by part.
    std::size_t separators = 0;
    for (char c : rest) separators += c == '\\' || c == '/';
    p.parts.reserve((d != nullptr ? d->cwd.size() : 0) + separators + 1);
    if (d != nullptr) p.parts.assign(d->cwd.begin(), d->cwd.end());
    apply_dos_components(rest, p.parts);
    return p;
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

// A path that names its drive and starts at its root ("X:\..."): what it
// normalises to depends on its text alone, not on the current drive or
// directories.
bool names_drive_and_root(std::string_view text) {
    if (text.size() < 3 || text[1] != ':' || !is_separator(text[2])) return false;
    char letter = fold(text[0]);
    return letter >= 'A' && letter <= 'Z';
}

// A directory of a path normalised that names its drive and root, as
// written up to its last separator, taken apart.
struct DirectoryTaken {
    std::string text;  // up to and with the last separator; empty: none yet
    int drive = 0;
    std::vector<std::string> parts;
    std::uint64_t serial = 0;  // one of its own among all threads' directories taken
};

// The serials of the directories taken: every one names its text alone.
std::atomic<std::uint64_t> last_serial{0};
constexpr std::size_t kDirectoriesTaken = 2;

// The directories of the paths last normalised on a thread, one owner
// per thread: a walk names every entry of a directory, and a copy its
// destination, by one such directory and a name, so the directory is
// taken apart once rather than for every path. Each one's parts are what
// normalise_whole gives for its text; next is the one to replace, the
// one filed longest ago.
struct DirectoriesTaken {
    DirectoryTaken dirs[kDirectoriesTaken];
    std::size_t next = 0;
};

thread_local DirectoriesTaken taken_here;

DirectoriesTaken& directories_taken() { return taken_here; }

}  // namespace

DosPath normalise(std::string_view dos_path) {
    std::size_t cut = dos_path.size();
    while (cut > 0 && !is_separator(dos_path[cut - 1])) --cut;
    std::string_view dir = dos_path.substr(0, cut);
    std::string_view name = dos_path.substr(cut);
    // Only a plain name after the directory: "." and ".." change it.
    if (!names_drive_and_root(dir) || name == "." || name == "..") return normalise_whole(dos_path);
    DirectoriesTaken& taken = directories_taken();
    for (const DirectoryTaken& t : taken.dirs) {
        if (t.text.empty() || t.text != dir) continue;
        DosPath p;
        p.drive = t.drive;
        p.parts.reserve(t.parts.size() + 1);
        p.parts = t.parts;
        if (!name.empty()) p.parts.emplace_back(name);
        p.dir = DirParts{t.serial, t.parts.size()};
        return p;
    }
    DosPath p = normalise_whole(dos_path);
    DirectoryTaken& t = taken.dirs[taken.next];
    taken.next = (taken.next + 1) % kDirectoriesTaken;
    t.text.assign(dir);
    t.drive = p.drive;
    t.parts.assign(p.parts.begin(), p.parts.end() - (name.empty() ? 0 : 1));
    t.serial = last_serial.fetch_add(1, std::memory_order_relaxed) + 1;
    p.dir = DirParts{t.serial, t.parts.size()};
    return p;
}

void append_component(std::string& host_path, std::string_view name) {
    if (host_path.empty() || host_path.back() != '/') host_path += '/';
    host_path += name;
}

namespace {

// Looks the last component up in out.parent, whose host path out.path
// holds: presence and name as resolve() gives them, the name appended to
// the path where text is asked for; a found entry is not stat'ed here.
void look_up_last(HostPath& out, const std::string& last, bool text) {
    Match match = find_entry(*out.parent, last, out.name);
    if (match != Match::kFound) out.name = last;
    out.presence = match == Match::kFound   ? Presence::kFound
                   : match == Match::kClash ? Presence::kClash
                                            : Presence::kLastMissing;
    if (text) append_component(out.path, out.name);
}


HostPath resolve_as(const DosPath& p, bool describe, HostText text) {
    HostPath out;
    const Drive* d = drive(p.drive);
    if (d == nullptr) return out;
    bool wanted = text == HostText::kWanted;
    std::size_t n = p.parts.size();
    OrErrno<DirRef> got = open_dos_dir(p.drive, p.parts, n == 0 ? 0 : n - 1, wanted ? &out.path : nullptr, p.dir);
    if (!got.ok()) {
        // The host path of a DOS path that couldn't be followed, for
        // messages: the drive's directory and the components as given.
        if (wanted) {
            out.path = d->root;
            for (const std::string& part : p.parts) append_component(out.path, part);
        }
        int code = code_of(got.why());
        if (code == kPathNotFound || code == kTooManyOpenFiles) out.unreached = got.why();
        return out;
    }
    DirRef dir = got.take();
    if (n == 0) {
        if (::fstat(dir->fd(), &out.st) != 0) return out;
        out.presence = Presence::kFound;
        out.is_root = true;
        return out;
    }
    const std::string& last = p.parts.back();
    if (!nameable_component(last)) {
        if (wanted) append_component(out.path, last);
        return out;
    }
    out.parent = std::move(dir);
    look_up_last(out, last, wanted);
    if (describe && out.presence == Presence::kFound &&
        ::fstatat(out.parent->fd(), out.name.c_str(), &out.st, AT_SYMLINK_NOFOLLOW) != 0)
        out.presence = Presence::kLastMissing;
    return out;
}

}  // namespace

HostPath resolve(const DosPath& p, HostText text) { return resolve_as(p, true, text); }

HostPath resolve_name(const DosPath& p, HostText text) { return resolve_as(p, false, text); }

HostPath resolve_served_name(const DosPath& p) {
    std::size_t n = p.parts.size();
    if (n == 0 || drive(p.drive) == nullptr || !nameable_component(p.parts.back()))
        return resolve_name(p, HostText::kNone);
    OrErrno<DirRef> got = open_kept_dos_dir(p.drive, p.parts, n - 1, p.dir);
    if (!got.ok() || !served_unchanged((*got)->dev(), (*got)->ino(), p.parts.back()))
        return resolve_name(p, HostText::kNone);
    HostPath out;
    out.presence = Presence::kFound;
    out.parent = got.take();
    out.name = p.parts.back();
    return out;
}

bool same_entry(std::string_view a, std::string_view b) {
    HostPath ha = resolve(a);
    if (ha.presence != Presence::kFound) return false;
    HostPath hb = resolve(b);
    return hb.presence == Presence::kFound && ha.st.st_dev == hb.st.st_dev && ha.st.st_ino == hb.st.st_ino;
}

Status found_status(const HostPath& h) {
    switch (h.presence) {
        case Presence::kFound:
            return {};
        case Presence::kLastMissing:
            return verdict(ENOENT);
        case Presence::kClash:
            return verdict(EACCES);
        case Presence::kUnreached:
            break;
    }
    return h.unreached;
}

}  // namespace host
