#include "ramix/paths.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "ramix/cmdline.h"
#include "ramix/globals.h"
#include "ramix/report.h"
#include "sys/sys.h"

namespace ramix {

namespace {

// Error codes that the current-directory query gives for a drive the map
// doesn't name and for a directory too long for its buffer.
constexpr int kInvalidDrive = 15;
constexpr int kBufferOverflow = 111;

void upcase(std::string& text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

void store(char (&buffer)[kPathSize], const std::string& text) {
    copybounded(buffer, text, "path");
}

int currentdrive() {
    int drive = sys::curdrive();
    if (drive < 1) fatalerr("cannot tell the current drive");
    return drive;
}

// Ends the run for a current directory too long for the path buffers,
// showing it in full where the system can give it.
[[noreturn]] void cwdtoolong() {
    char buffer[1024];
    const char* text = sys::getcwd(buffer, sizeof buffer) != nullptr ? buffer : "(longer still)";
    fatalerr("current directory is longer than %zu characters: %s", kPathSize - 1,
             shown(text).c_str());
}

// The current directories come as the host spells them; the paths built
// from them are upper case, as the system's own would be.
std::string cwdpath() {
    char buffer[kPathSize];
    if (sys::getcwd(buffer, sizeof buffer) == nullptr) cwdtoolong();
    std::string text(buffer);
    upcase(text);
    return text;
}

// Cuts a path at its wildcard component or at its first '/'. Returns the
// wildcard text (empty when there is none or it stands in the first
// component) and hands switch names behind a '/' to setswitches.
std::string splitpath(std::string& path) {
    std::size_t question = path.find('?');
    std::size_t star = path.find('*');
    if (question == std::string::npos && star == std::string::npos) {
        std::size_t slash = path.find('/');
        if (slash != std::string::npos) {
            std::string names = path.substr(slash);
            path.erase(slash);
            if (names.size() > 1) setswitches(names.c_str());
        }
        return {};
    }
    std::size_t wild = question == std::string::npos ? star
                       : star == std::string::npos   ? question
                                                     : std::max(question, star);
    std::size_t begin = path.find_last_of("\\:", wild);
    begin = begin == std::string::npos ? 0 : begin + 1;
    std::size_t slash = path.find('/', begin);
    std::size_t end = slash == std::string::npos ? path.size() : slash;
    std::string wildcard = begin == 0 ? std::string() : path.substr(begin, end - begin);
    std::string names = slash == std::string::npos ? std::string() : path.substr(slash);
    path.erase(begin);
    if (names.size() > 1) setswitches(names.c_str());
    return wildcard;
}

}  // namespace

void rmslash(char* path) {
    std::size_t n = std::strlen(path);
    if (n == 3 && path[1] == ':' && path[2] == '\\') return;
    if (n > 0 && path[n - 1] == '\\') path[n - 1] = '\0';
}

std::string pathize(const char* dir, const char* name) {
    std::string result(dir);
    if (!result.empty() && result.back() == '\\') result.pop_back();
    if (name[0] != '\\') result += '\\';
    result += name;
    return result;
}

bool rootdirp(const char* path) {
    if (std::strcmp(path, "\\") == 0) return true;
    return path[0] != '\0' && std::strcmp(path + 1, ":\\") == 0;
}

bool subtreep(const char* a, const char* b) {
    std::size_t la = std::strlen(a), lb = std::strlen(b);
    return std::strncmp(a, b, std::min(la, lb)) == 0;
}

std::string curdirof(int drive) {
    char buffer[sys::kDirBufferSize];
    int rc = sys::getdir(drive, buffer);
    char letter = static_cast<char>(drive + 0x40);
    if (rc == kInvalidDrive) return std::string{letter, ':', '\\'};
    if (rc == kBufferOverflow) {
        if (drive == sys::curdrive()) cwdtoolong();
        fatalerr("current directory of drive %s: is longer than %zu characters",
                 shown({&letter, 1}).c_str(), kPathSize - 1);
    }
    if (rc != 0)
        fatalerr("cannot read the current directory of drive %s: (error %d)",
                 shown({&letter, 1}).c_str(), rc);
    std::string text(buffer);
    upcase(text);
    return text;
}

void fixup(char* path, std::size_t size) {
    std::string text(path);
    upcase(text);
    if (!text.empty() && text[0] == '\\') {
        text.insert(0, {static_cast<char>(currentdrive() + 0x40), ':'});
    } else if (text.size() >= 2 && text[1] == ':' && (text.size() < 3 || text[2] != '\\')) {
        text = pathize(curdirof(text[0] - 0x40).c_str(), text.c_str() + 2);
    } else if (text.size() < 2 || text[1] != ':') {
        text = pathize(curdirof(currentdrive()).c_str(), text.c_str());
    }
    copybounded(path, size, text, "path");
}

void prepaths() {
    // 1, 2: the default wildcard; the source in upper case.
    std::strcpy(inwildcard, "*.*");
    std::string in(infnam);
    upcase(in);

    // 3: a source without a backslash is taken in a current directory. Its
    // length is checked once switch names and wildcard are cut off.
    if (in.find('\\') == std::string::npos) {
        if (in.size() >= 2 && in[1] == ':')
            in = pathize(curdirof(in[0] - 0x40).c_str(), in.c_str() + 2);
        else
            in = pathize(cwdpath().c_str(), in.c_str());
    }

    // 4, 5: wildcards and switch names behind the paths.
    std::string wildcard = splitpath(in);
    if (!wildcard.empty()) copybounded(inwildcard, wildcard, "wildcard");
    std::string out(outfnam);
    splitpath(out);

    for (std::string* path : {&in, &out}) {
        // 6: a bare drive is that drive's current directory.
        if (path->size() == 2 && (*path)[1] == ':') {
            upcase(*path);
            *path = curdirof((*path)[0] - 0x40);
        }
        // 7: a trailing backslash.
        if (path->empty() || path->back() != '\\') *path += '\\';
        // 8: "." is the current directory.
        if (*path == ".\\") {
            *path = curdirof(currentdrive());
            if (path->back() != '\\') *path += '\\';
        }
    }
    store(infnam, in);
    store(outfnam, out);

    // 9: the destination as typed.
    std::strcpy(rawoutfnam, outfnam);
    rmslash(rawoutfnam);
}

void fixpaths() {
    fixup(infnam);
    fixup(outfnam);
    inlen = static_cast<std::int16_t>(std::strlen(infnam));
    outlen = static_cast<std::int16_t>(std::strlen(outfnam));
}

}  // namespace ramix
