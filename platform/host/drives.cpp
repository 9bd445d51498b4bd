/*
 * Maps drive letters to host directories and keeps a current directory for each mapped drive, plus
 * one current drive. Everything rests on a single state object filled by init(), which the
 * accessors trigger at first use: it parses RAMIX_DRIVES, resolves each root, then works out which
 * drive the process already stands on. Selecting a drive, or changing directory on the current
 * one, also tries to move the process itself, so that children start in the matching place.
 * Queries such as the bitmap, the last drive and the directory text are computed from that state,
 * while disk figures come fresh from statvfs.
 */
#include "platform/host/drives.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "platform/host/attributes.h"
#include "platform/host/dirs.h"
#include "platform/host/errors.h"
#include "platform/host/messages.h"
#include "platform/host/names.h"
#include "platform/host/paths.h"
#include "platform/host/stamps.h"
#include "platform/host/system.h"

namespace host {

namespace {

// Each index in order has a value in drives, because init() fills both together; code that walks
// order relies on this and dereferences without a check. A non-empty error doesn't imply that no
// drive is mapped: an unnameable working directory sets it too and leaves the mappings in place.
struct State {
    bool ready = false;
    std::string error;
    std::array<std::optional<Drive>, kDriveLetters> drives;
    std::vector<int> order;  // drives in the order the map names them
    int current = 2;         // C, also when the map can't be read
};

State& state() {
    static State s;
    return s;
}

std::string host_cwd() {
    std::string buffer(PATH_MAX, '\0');
    // ERANGE means only that the buffer is too small, so it doubles and tries again; any other
    // failure yields an empty string, which init() treats as lying under no drive.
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
    // The character after the prefix must be a slash, or root /srv/dos would also claim /srv/dosx.
    // For /srv/dos/work the result is 8, the length of the root.
    if (path.size() != root.size() && path[root.size()] != '/') return -1;
    return static_cast<long>(root.size());
}

void move_process_into(int index) {
    const Drive* d = drive(index);
    if (d == nullptr) return;
    DirRef dir;
    if (open_dos_dir(index, d->cwd, d->cwd.size(), dir) == kOk) {
        // Where the host refuses, the drive state stays as set; only the
        // children's starting directory is affected.
        (void)::fchdir(dir->fd());
    }
}

// Why the current directory, given by its components below the drive's
// root, can't be named as a DOS path; empty when it can.
std::string unnameable_reason(int index, const std::vector<std::string>& parts) {
    std::string why;
    DirRef dir;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        // Opening the first k components gives the folder that contains parts[k], so each name is
        // checked within its own parent; k = 0 opens the drive's root.
        if (open_dos_dir(index, parts, k, dir) != kOk) break;  // an earlier one was reported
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

void init() {
    State& s = state();
    if (s.ready) return;
    // Set before the work is done, because move_process_into() below calls drive(), which enters
    // init() again and must return at once.
    s.ready = true;

    const char* env = std::getenv("RAMIX_DRIVES");
    std::string_view text = (env != nullptr && env[0] != '\0') ? env : "C=/";
    std::vector<DriveSpec> specs;
    if (!parse_drive_map(text, specs, s.error)) return;

    for (DriveSpec& spec : specs) {
        Drive d;
        char* real = ::realpath(spec.root.c_str(), nullptr);
        // getcwd reports a path with links resolved, and holds() compares plain text, so the root
        // has to be resolved as well. If realpath fails, the root stays as written in the map.
        d.root = real != nullptr ? real : spec.root;
        std::free(real);
        d.cwd = std::move(spec.cwd);
        s.drives[spec.drive] = std::move(d);
        s.order.push_back(spec.drive);
    }

    std::string cwd = host_cwd();
    int best = -1;
    long best_length = -1;
    for (int index : s.order) {
        long length = cwd.empty() ? -1 : holds(s.drives[index]->root, cwd);
        // The longest root wins: with C=/ and D=/srv/dos, a process in /srv/dos/work starts on D.
        // On equal lengths the strict comparison keeps the drive named first.
        if (length > best_length) {
            best = index;
            best_length = length;
        }
    }
    if (best >= 0) {
        s.current = best;
        std::vector<std::string>& parts = s.drives[best]->cwd;
        // The process's real position replaces any current directory the map gave this drive.
        parts.clear();
        std::string_view rest = std::string_view(cwd).substr(static_cast<std::size_t>(best_length));
        std::size_t i = 0;
        while (i < rest.size()) {
            std::size_t j = rest.find('/', i);
            if (j == std::string_view::npos) j = rest.size();
            // Skips empty pieces: after root /srv/dos the rest is "/work", whose leading slash
            // yields one, while after root / the slash is already consumed.
            if (j > i) parts.emplace_back(rest.substr(i, j - i));
            i = j + 1;
        }
        std::string why = unnameable_reason(best, parts);
        if (!why.empty()) {
            s.error = "the current directory " + shown(cwd) + " can't be named on drive " +
                      std::string(1, static_cast<char>('A' + best)) + ": " + why;
        }
    } else {
        // The working directory is unknown or under no root, so the first drive named is used;
        // order can't be empty here, since parse_drive_map() rejects a map without drives.
        s.current = s.order.front();
        move_process_into(s.current);
    }
}

// The pointer refers into the static state, so it stays usable until reset_for_tests() replaces
// that state. An index out of range and an unmapped letter both give null.
Drive* mutable_drive(int index) {
    init();
    if (index < 0 || index >= kDriveLetters) return nullptr;
    std::optional<Drive>& d = state().drives[index];
    return d ? &*d : nullptr;
}

}  // namespace

// On success out holds at least one drive and error is empty; on failure out is empty and error
// says why.
bool parse_drive_map(std::string_view text, std::vector<DriveSpec>& out, std::string& error) {
    out.clear();
    bool seen[kDriveLetters] = {};
    std::size_t i = 0;
    while (i <= text.size()) {
        std::size_t j = text.find(';', i);
        if (j == std::string_view::npos) j = text.size();
        std::string_view entry = text.substr(i, j - i);
        i = j + 1;
        // Empty entries are tolerated, so "C=/;" and "C=/;;D=/srv" both parse.
        if (entry.empty()) continue;

        char letter = fold(entry[0]);
        bool shape = entry.size() >= 3 && letter >= 'A' && letter <= 'Z' && entry[1] == '=' &&
                     entry[2] == '/';
        if (!shape) {
            error = "RAMIX_DRIVES: can't read the entry \"" + std::string(entry) +
                    "\": each entry is a drive letter, '=' and an absolute host directory, "
                    "as in C=/srv/dos or C=/srv/dos:\\WORK";
            out.clear();
            return false;
        }
        DriveSpec spec;
        spec.drive = letter - 'A';
        if (seen[spec.drive]) {
            error = "RAMIX_DRIVES: drive " + std::string(1, letter) + ": is mapped twice (\"" +
                    std::string(entry) + "\")";
            out.clear();
            return false;
        }
        seen[spec.drive] = true;

        std::string_view value = entry.substr(2);
        // In C=/srv/dos:\WORK the value is /srv/dos:\WORK, so dir is 8, the root is the first 8
        // characters and WORK starts at 10. Without the separator, npos makes the whole value the
        // root.
        std::size_t dir = value.find(":\\");
        std::string_view root = value.substr(0, dir);
        while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
        spec.root = std::string(root);
        if (dir != std::string_view::npos) apply_dos_components(value.substr(dir + 2), spec.cwd);
        out.push_back(std::move(spec));
    }
    if (out.empty()) {
        error = "RAMIX_DRIVES: \"" + std::string(text) + "\" names no drive";
        return false;
    }
    error.clear();
    return true;
}

// Null means no error. The text belongs to the state, so callers must not free it or keep it
// across a reset.
const char* drive_map_error() {
    init();
    return state().error.empty() ? nullptr : state().error.c_str();
}

const Drive* drive(int index) { return mutable_drive(index); }

bool drive_mapped(int index) { return drive(index) != nullptr; }

int current_drive() {
    init();
    return state().current;
}

// One more than the highest mapped index, not a count: with only C mapped it is 3, and with
// nothing mapped 0.
int last_drive() {
    init();
    int last = 0;
    for (int index : state().order)
        if (index + 1 > last) last = index + 1;
    return last;
}

std::uint32_t drive_bitmap() {
    init();
    std::uint32_t map = 0;
    // Bit 0 stands for A, so C and E together give 4 + 16 = 20.
    for (int index : state().order) map |= std::uint32_t{1} << index;
    return map;
}

// There is no leading backslash, so a drive at its root gives an empty string, just as an unmapped
// one does.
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

int select_drive(int index) {
    if (!drive_mapped(index)) return kInvalidDrive;
    state().current = index;
    move_process_into(index);
    return kOk;
}

int change_dir(std::string_view dos_path) {
    DosPath p = normalise(dos_path);
    Drive* d = mutable_drive(p.drive);
    if (d == nullptr) return kPathNotFound;
    DirRef dir;
    // The directory must open before anything changes, so a failed call keeps the old current
    // directory. The same open handle then serves fchdir, and only for the current drive.
    if (open_dos_dir(p.drive, p.parts, p.parts.size(), dir) != kOk) return kPathNotFound;
    d->cwd = std::move(p.parts);
    if (p.drive == state().current) (void)::fchdir(dir->fd());
    return kOk;
}

int fs_info(int index, FsInfo& out) {
    out = FsInfo{};
    const Drive* d = drive(index);
    if (d == nullptr) return kInvalidDrive;
    struct statvfs vfs {};
    if (::statvfs(d->root.c_str(), &vfs) != 0) return kNotReady;
    std::uint64_t fragment = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    std::uint64_t sectors = fragment / 512;
    // Units are counted in whole 512-byte sectors: a 4096-byte fragment gives 8 sectors, while a
    // 256-byte one is raised to 1 sector and the totals below are halved to match.
    if (sectors == 0) sectors = 1;
    if (sectors > UINT32_MAX) return kNotReady;
    std::uint64_t unit = sectors * 512;
    out.sectors_per_unit = static_cast<std::uint32_t>(sectors);
    out.units = std::uint64_t{vfs.f_blocks} * fragment / unit;
    out.units_free = std::uint64_t{vfs.f_bavail} * fragment / unit;
    out.fs_id = static_cast<std::uint32_t>(vfs.f_fsid);
    return kOk;
}

// The next access reads the environment and working directory again; the process itself stays
// wherever earlier calls moved it.
void reset_for_tests() {
    state() = State{};
    clear_lookup_cache();
    forget_verify_flag();
    forget_refused_xattrs();
    forget_local_times();
}

}  // namespace host
