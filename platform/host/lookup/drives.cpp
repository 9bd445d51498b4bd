#include "platform/host/lookup/drives.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/host/lookup/dirs.h"
#include "platform/host/process/messages.h"
#include "platform/host/core/names.h"
#include "platform/host/lookup/paths.h"

namespace host {

namespace {

// The drives, read from the environment at first use (init), on the
// program's thread. Once ready: every drive of order is in drives, and
// current is one of them (C while none is mapped); error, when not empty,
// is what drive_map_error reports: a map at fault maps no drive at all,
// a working directory that can't be named leaves the map as it is. Each
// drive's cwd is the directory the program last made current there.
struct State {
    bool ready = false;
    std::string error;
    std::array<std::optional<Drive>, kDriveLetters> drives;
    std::vector<int> order;  // drives in the order the map names them
    int current = 2;         // C, also when the map can't be read
    bool unset = false;      // RAMIX_DRIVES unset: the map is C=/
};

State& state() {
    static State s;
    return s;
}

std::string host_cwd() {
    std::string buffer(PATH_MAX, '\0');
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return {};
        buffer.resize(buffer.size() * 2);
    }
    buffer.resize(buffer.find('\0'));
    return buffer;
}

// The length of root when it holds path (root itself or a path below it),
// otherwise -1.
long holds(const std::string& root, const std::string& path) {
    if (root == "/") return path.empty() || path[0] != '/' ? -1 : 1;
    if (path.compare(0, root.size(), root) != 0) return -1;
    if (path.size() != root.size() && path[root.size()] != '/') return -1;
    return static_cast<long>(root.size());
}

// The components of a host path's rest below a drive's root.
std::vector<std::string> host_components(std::string_view rest) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i < rest.size()) {
        std::size_t j = rest.find('/', i);
        if (j == std::string_view::npos) j = rest.size();
        if (j > i) parts.emplace_back(rest.substr(i, j - i));
        i = j + 1;
    }
    return parts;
}

// The mapped drive whose root holds a host path (the longest match), and
// the length of that root; -1 where none does.
int drive_holding(const std::string& path, long& length) {
    int best = -1;
    length = -1;
    for (int index : state().order) {
        long held = path.empty() ? -1 : holds(state().drives[index]->root, path);
        if (held > length) {
            best = index;
            length = held;
        }
    }
    return best;
}

// Moves the process into a drive's current directory, so that children
// start there, or says why it can't (the directory is gone, or the host
// won't let the process in).
Status move_process_into(int index) {
    const Drive* d = drive(index);
    if (d == nullptr) return verdict(ENODEV);
    OrErrno<DirRef> dir = open_dos_dir(index, d->cwd, d->cwd.size());
    if (!dir.ok()) return dir.why();
    return status_of("fchdir", ::fchdir((*dir)->fd()));
}

// Why the current directory, given by its components below the drive's
// root, can't be named as a DOS path; empty when it can.
std::string unnameable_reason(int index, const std::vector<std::string>& parts) {
    std::string why;
    DirRef dir;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        OrErrno<DirRef> got = open_dos_dir(index, parts, k);
        if (!got.ok()) break;  // an earlier one was reported
        dir = got.take();
        const std::string& part = parts[k];
        std::string found;
        if (!nameable_component(part))
            why = "its folder \"" + shown(part) + "\" has a name that DOS can't hold";
        else if (find_entry(*dir, part, found) == Match::kClash)
            why = "its folder \"" + shown(part) + "\" differs only in case from another in the same folder";
        if (!why.empty()) break;
    }
    return why;
}

std::string drive_name(int index) { return std::string(1, static_cast<char>('A' + index)) + ':'; }

// What a host directory is when it isn't one, as a message says it.
const char* kind_of(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISREG(mode)) return "a file";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "an entry of another kind";
}

// Why the text of a host directory can't be a drive's, or "". A ':' would
// make "L=HOSTDIR:\DIR" mean two things (and nothing in the entry could
// say which), and a blank at the end is almost always a slip of the
// keyboard that would otherwise surface only as a missing folder, or not
// at all when the folder does end in a blank.
std::string root_text_problem(int index, std::string_view root) {
    std::string head = "RAMIX_DRIVES: drive " + drive_name(index) + " is mapped to " + shown(root);
    if (root.find(':') != std::string_view::npos)
        return head + ", which holds ':'; a host directory with ':' in its path can't be mapped, "
                      "since \":\\DIR\" after it names the drive's current directory";
    if (root.back() == ' ')
        return head + ", which ends in a blank; that is almost always a typing slip, so it is "
                      "refused (rename the folder if the blank is meant)";
    return {};
}

// The start of a message about the current directory an entry gives.
std::string cwd_head(int index, std::string_view root, std::string_view dir) {
    return "RAMIX_DRIVES: the current directory \\" + shown(dir) + " of drive " + drive_name(index) +
           " (mapped to " + shown(root) + ")";
}

// Why the current directory an entry gives, as written after ":\", can't be
// one, or "": a DOS directory name holds none of : * ? " < > | and no
// control character. Checked on the text as written, so that a bad name
// is refused even where ".." takes it back out.
std::string cwd_text_problem(int index, std::string_view root, std::string_view dir) {
    for (char c : dir) {
        if (c == '\\' || c == '/' || !is_foreign_name(std::string_view(&c, 1))) continue;
        auto byte = static_cast<unsigned char>(c);
        std::string what = byte < 0x20 || byte == 0x7F ? std::string("a control character")
                                                       : "'" + std::string(1, c) + "'";
        return cwd_head(index, root, dir) + " holds " + what +
               ", which no DOS directory name can hold";
    }
    return {};
}

// Whether a drive's host directory is there to serve: a directory itself,
// not a link to one, not a file, FIFO or the like. Links on the way to it
// are the user's own set-up and are resolved, so real gets the real path.
// Returns "" or why not.
std::string root_problem(const DriveSpec& spec, std::string& real) {
    std::string head = "RAMIX_DRIVES: drive " + drive_name(spec.drive) + " is mapped to " + shown(spec.root);
    struct stat st {};
    if (::lstat(spec.root.c_str(), &st) != 0) {
        int err = errno;
        if (err == ENOENT || err == ENOTDIR) return head + ", which doesn't exist";
        return head + ", which can't be examined: " + std::strerror(err);
    }
    if (!S_ISDIR(st.st_mode)) return head + ", which is " + kind_of(st.st_mode) + ", not a directory";
    char* resolved = ::realpath(spec.root.c_str(), nullptr);
    if (resolved == nullptr) return head + ", which can't be examined: " + std::strerror(errno);
    real = resolved;
    std::free(resolved);
    return {};
}

// Whether the current directory a map gives a drive exists on it as a
// directory (a link to one is none), found as every DOS path is found.
std::string cwd_problem(int index, const std::string& root_as_given, const Drive& d) {
    if (d.cwd.empty()) return {};
    HostPath h = resolve(DosPath{index, d.cwd, {}});
    if (h.presence == Presence::kFound && S_ISDIR(h.st.st_mode)) return {};
    std::string head = cwd_head(index, root_as_given, current_dir_text(index));
    if (h.presence == Presence::kFound) return head + " is " + kind_of(h.st.st_mode) + ", not a directory";
    return head + " doesn't exist";
}

// Reads the map and checks that every drive can serve: an unset variable
// is C=/, anything else must name drives whose host directories and
// current directories are there. Any fault leaves no drive mapped and the
// process where it is.
void read_map() {
    State& s = state();
    s.ready = true;

    const char* env = std::getenv("RAMIX_DRIVES");
    s.unset = env == nullptr;
    std::string_view text = env != nullptr ? env : "C=/";
    DriveMap map = parse_drive_map(text);
    if (!map.ok()) {
        s.error = std::move(map.error);
        return;
    }
    std::vector<DriveSpec>& specs = map.specs;

    for (DriveSpec& spec : specs) {
        Drive d;
        s.error = root_problem(spec, d.root);
        if (!s.error.empty()) break;
        d.cwd = std::move(spec.cwd);
        s.drives[spec.drive] = std::move(d);
        s.order.push_back(spec.drive);
    }
    // resolve() reads the drives just set; init() is already marked done.
    for (std::size_t k = 0; s.error.empty() && k < specs.size(); ++k)
        s.error = cwd_problem(specs[k].drive, specs[k].root, *s.drives[specs[k].drive]);
    if (!s.error.empty()) {  // no drive at all
        s.drives = {};
        s.order.clear();
        return;
    }

    std::string cwd = host_cwd();
    long best_length = -1;
    int best = drive_holding(cwd, best_length);
    if (best >= 0) {
        s.current = best;
        std::vector<std::string>& parts = s.drives[best]->cwd;
        parts = host_components(std::string_view(cwd).substr(static_cast<std::size_t>(best_length)));
        std::string why = unnameable_reason(best, parts);
        if (!why.empty()) {
            s.error = "the current directory " + shown(cwd) + " can't be named on drive " + drive_name(best) + " " +
                      why;
        }
    } else {
        s.current = s.order.front();
        (void)move_process_into(s.current);  // where it can't, the process stays put
    }
}

// Once, before the drives are first asked for.
void init() {
    if (!state().ready) read_map();
}

Drive* mutable_drive(int index) {
    init();
    if (index < 0 || index >= kDriveLetters) return nullptr;
    std::optional<Drive>& d = state().drives[index];
    return d ? &*d : nullptr;
}

}  // namespace

DriveMap parse_drive_map(std::string_view text) {
    // A map at fault gives its message alone.
    auto fault = [](std::string message) { return DriveMap{{}, std::move(message)}; };
    if (text.empty())
        return fault("RAMIX_DRIVES is set but empty; unset it for the whole file system as drive C: "
                     "(C=/), or name the drives, as in C=/srv/dos");
    DriveMap out;
    bool seen[kDriveLetters] = {};
    std::size_t i = 0;
    while (i <= text.size()) {
        std::size_t j = text.find(';', i);
        if (j == std::string_view::npos) j = text.size();
        std::string_view entry = text.substr(i, j - i);
        i = j + 1;
        if (entry.empty()) continue;

        char letter = fold(entry[0]);
        bool shape = entry.size() >= 3 && letter >= 'A' && letter <= 'Z' && entry[1] == '=' &&
                     entry[2] == '/';
        if (!shape)
            return fault("RAMIX_DRIVES: can't read the entry \"" + shown(entry) +
                         "\": each entry is a drive letter, '=' and an absolute host directory, "
                         "as in C=/srv/dos or C=/srv/dos:\\WORK");
        DriveSpec spec;
        spec.drive = letter - 'A';
        if (seen[spec.drive])
            return fault("RAMIX_DRIVES: drive " + std::string(1, letter) + ": is mapped twice (\"" +
                         shown(entry) + "\")");
        seen[spec.drive] = true;

        std::string_view value = entry.substr(2);
        std::size_t dir = value.find(":\\");
        std::string_view root = value.substr(0, dir);
        while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
        spec.root = std::string(root);
        std::string error = root_text_problem(spec.drive, root);
        if (error.empty() && dir != std::string_view::npos) {
            std::string_view cwd = value.substr(dir + 2);
            error = cwd_text_problem(spec.drive, root, cwd);
            apply_dos_components(cwd, spec.cwd);
        }
        if (!error.empty()) return fault(std::move(error));
        out.specs.push_back(std::move(spec));
    }
    if (out.specs.empty()) return fault("RAMIX_DRIVES: \"" + shown(text) + "\" names no drive");
    return out;
}

const char* drive_map_error() {
    init();
    return state().error.empty() ? nullptr : state().error.c_str();
}

std::string drive_map_text() {
    init();
    const State& s = state();
    if (s.unset) return "RAMIX_DRIVES is not set, so only C: is mapped, to /";
    std::string text = "RAMIX_DRIVES maps ";
    for (std::size_t k = 0; k < s.order.size(); ++k) {
        if (k > 0) text += k + 1 == s.order.size() ? " and " : ", ";
        text += drive_name(s.order[k]) + " to " + shown(s.drives[s.order[k]]->root);
    }
    return text;
}

std::string host_folder_text(std::string_view argument) {
    init();
    std::string given(argument);
    struct stat st {};
    if (given.empty() || given[0] != '/' || ::stat(given.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    char* resolved = ::realpath(given.c_str(), nullptr);
    if (resolved == nullptr) return {};
    std::string real = resolved;
    std::free(resolved);
    std::string head = shown(given) + " is a host folder";
    long length = -1;
    int index = drive_holding(real, length);
    if (index < 0) return head + " on no drive; " + drive_map_text();
    std::vector<std::string> parts = host_components(std::string_view(real).substr(static_cast<std::size_t>(length)));
    std::string why = unnameable_reason(index, parts);
    if (!why.empty()) return head + " on drive " + drive_name(index) + ", but no DOS path names it: " + why;
    std::string dos = drive_name(index) + "\\";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) dos += '\\';
        for (char c : parts[k]) dos += fold(c);
    }
    return head + (state().unset ? "; with RAMIX_DRIVES unset (C=/) it is " : "; under RAMIX_DRIVES it is ") +
           shown(dos);
}

const Drive* drive(int index) { return mutable_drive(index); }

bool drive_mapped(int index) { return drive(index) != nullptr; }

int current_drive() {
    init();
    return state().current;
}

int last_drive() { return static_cast<int>(std::bit_width(drive_bitmap())); }

std::uint32_t drive_bitmap() {
    init();
    std::uint32_t map = 0;
    for (int index : state().order) map |= std::uint32_t{1} << index;
    return map;
}

std::string current_dir_text(int index) {
    const Drive* d = drive(index);
    std::string text;
    if (d == nullptr) return text;
    for (const std::string& part : d->cwd) {
        if (!text.empty()) text += '\\';
        text += part;
    }
    return text;
}

Status select_drive(int index) {
    if (!drive_mapped(index)) return verdict(ENODEV);
    // A drive whose directory the process can't move into stays unselected:
    // a child started now would begin somewhere else than the program is.
    if (Status moved = move_process_into(index); !moved) return moved;
    state().current = index;
    return {};
}

Status change_dir(std::string_view dos_path) {
    DosPath p = normalise(dos_path);
    Drive* d = mutable_drive(p.drive);
    if (d == nullptr) return verdict(ENOTDIR);
    OrErrno<DirRef> got = open_dos_dir(p.drive, p.parts, p.parts.size());
    if (!got.ok()) return verdict(ENOTDIR);
    DirRef dir = got.take();
    // On the current drive the process moves too, or nothing changes: a
    // child must start in the directory the program has made current.
    if (p.drive == state().current && ::fchdir(dir->fd()) != 0) return failure("fchdir", errno);
    d->cwd = std::move(p.parts);
    return {};
}

OrErrno<FsInfo> fs_info(int index) {
    const Drive* d = drive(index);
    if (d == nullptr) return verdict(ENODEV);
    struct statvfs vfs {};
    if (::statvfs(d->root.c_str(), &vfs) != 0) return verdict(ENXIO);
    std::uint64_t fragment = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    std::uint64_t sectors = fragment / 512;
    if (sectors == 0) sectors = 1;
    if (sectors > UINT32_MAX) return verdict(ENXIO);
    std::uint64_t unit = sectors * 512;
    FsInfo out;
    out.sectors_per_unit = static_cast<std::uint32_t>(sectors);
    out.units = std::uint64_t{vfs.f_blocks} * fragment / unit;
    out.units_free = std::uint64_t{vfs.f_bavail} * fragment / unit;
    out.fs_id = static_cast<std::uint32_t>(vfs.f_fsid);
    return out;
}

void forget_drives() { state() = State{}; }

}  // namespace host
