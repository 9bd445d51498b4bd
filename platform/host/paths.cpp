#include "platform/host/paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include "platform/host/drives.h"
#include "platform/host/errors.h"
#include "platform/host/names.h"

namespace host {

std::string DosPath::text() const {
    std::string out;
    out += static_cast<char>('A' + drive);
    out += ":\\";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) out += '\\';
        out += parts[i];
    }
    return out;
}

void apply_dos_components(std::string_view text, std::vector<std::string>& parts) {
    std::size_t i = 0;
    while (i <= text.size()) {
        std::size_t j = text.find_first_of("\\/", i);
        if (j == std::string_view::npos) j = text.size();
        std::string_view part = text.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.emplace_back(part);
        }
        i = j + 1;
    }
}

DosPath normalise(std::string_view dos_path) {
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
    if (!absolute) {
        if (const Drive* d = drive(p.drive)) p.parts = d->cwd;
    }
    apply_dos_components(rest, p.parts);
    return p;
}

void append_component(std::string& host_path, std::string_view name) {
    if (host_path.empty() || host_path.back() != '/') host_path += '/';
    host_path += name;
}

namespace {

// What a case-insensitive lookup found in a directory, valid while the
// directory's modification time is unchanged. Walks name paths in upper
// case ("C:\SRC\...") over host trees in lower case again and again, so the
// scan of a large directory is worth remembering. A directory changed in
// the last second may change again within the same timestamp tick, so
// what was seen in it then is not relied on.
struct LookupMemo {
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec mtime {};
    bool settled = false;
    std::string name;  // empty: no entry matched
};

bool settled_since(const struct timespec& mtime) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec - mtime.tv_sec >= 2;
}

constexpr std::size_t kMemoLimit = 4096;

std::unordered_map<std::string, LookupMemo>& memos() {
    static std::unordered_map<std::string, LookupMemo> m;
    return m;
}

bool same_state(const LookupMemo& memo, const struct stat& dir) {
    return memo.dev == dir.st_dev && memo.ino == dir.st_ino &&
           memo.mtime.tv_sec == dir.st_mtim.tv_sec && memo.mtime.tv_nsec == dir.st_mtim.tv_nsec;
}

// The first entry of dir, in name order, equal to name without regard to
// case; empty when there is none.
std::string scan_for(const std::string& dir, std::string_view name) {
    std::string best;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return best;
    while (const dirent* e = ::readdir(d)) {
        std::string_view entry = e->d_name;
        if (entry == "." || entry == "..") continue;
        if (same_name(entry, name) && (best.empty() || name_less(entry, best))) best = entry;
    }
    ::closedir(d);
    return best;
}

// Finds name in the directory dir (whose lstat is dir_st): exactly spelled
// first, otherwise the first case-insensitive match. found gets the host's
// spelling and st the entry's lstat.
bool lookup(const std::string& dir, const struct stat& dir_st, std::string_view name,
            std::string& found, struct stat& st) {
    std::string candidate = dir;
    append_component(candidate, name);
    if (::lstat(candidate.c_str(), &st) == 0) {
        found = name;
        return true;
    }
    if (errno != ENOENT) return false;

    std::string key = dir;
    key += '\0';
    for (char c : name) key += fold(c);
    auto& table = memos();
    auto it = table.find(key);
    if (it != table.end() && it->second.settled && same_state(it->second, dir_st)) {
        if (it->second.name.empty()) return false;
        candidate = dir;
        append_component(candidate, it->second.name);
        if (::lstat(candidate.c_str(), &st) == 0) {
            found = it->second.name;
            return true;
        }
    }

    std::string best = scan_for(dir, name);
    if (table.size() >= kMemoLimit) table.clear();
    LookupMemo& memo = table[key];
    memo.dev = dir_st.st_dev;
    memo.ino = dir_st.st_ino;
    memo.mtime = dir_st.st_mtim;
    memo.settled = settled_since(dir_st.st_mtim);
    memo.name = best;
    if (best.empty()) return false;
    candidate = dir;
    append_component(candidate, best);
    if (::lstat(candidate.c_str(), &st) != 0) return false;
    found = std::move(best);
    return true;
}

void append_rest(HostPath& out, const DosPath& p, std::size_t from) {
    for (std::size_t k = from; k < p.parts.size(); ++k) append_component(out.path, p.parts[k]);
}

}  // namespace

HostPath resolve(const DosPath& p) {
    HostPath out;
    const Drive* d = drive(p.drive);
    if (d == nullptr) {
        out.presence = Presence::kNoDrive;
        return out;
    }
    out.path = d->root;
    struct stat st {};
    if (::lstat(out.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        append_rest(out, p, 0);
        out.presence = Presence::kPathMissing;
        return out;
    }
    for (std::size_t k = 0; k < p.parts.size(); ++k) {
        const std::string& part = p.parts[k];
        bool last = k + 1 == p.parts.size();
        // A DosPath made by hand could hold what normalise never leaves.
        bool sound = !part.empty() && part != "." && part != ".." &&
                     part.find('/') == std::string::npos;
        std::string found;
        struct stat entry {};
        if (!sound || !lookup(out.path, st, part, found, entry)) {
            append_rest(out, p, k);
            out.presence = (sound && last) ? Presence::kLastMissing : Presence::kPathMissing;
            return out;
        }
        append_component(out.path, found);
        if (!last && !S_ISDIR(entry.st_mode)) {
            append_rest(out, p, k + 1);
            out.presence = Presence::kPathMissing;
            return out;
        }
        st = entry;
    }
    out.presence = Presence::kFound;
    out.st = st;
    out.is_root = p.parts.empty();
    return out;
}

int presence_error(Presence presence) {
    switch (presence) {
        case Presence::kFound:
            return kOk;
        case Presence::kLastMissing:
            return kFileNotFound;
        default:
            return kPathNotFound;
    }
}

void clear_lookup_cache() { memos().clear(); }

}  // namespace host
