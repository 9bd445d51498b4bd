#include "ramix/tree.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ramix/globals.h"
#include "ramix/paths.h"
#include "ramix/report.h"

namespace ramix {

sys::findrec workname{};
dirnode* treeroot = nullptr;

namespace {

constexpr unsigned kDirectory = 0x10;
constexpr unsigned kHidden = 0x02;
// What the current-directory query gives for a drive the map doesn't name.
constexpr int kInvalidDrive = 15;

// Paths and search patterns are held in 64-byte buffers. What would not
// fit is left out of the walk with a word on standard error, after the
// lines already listed, and the run ends as one that left something
// undone.
bool fits(const std::string& text) { return text.size() < kPathSize; }

void leftout(const char* what, const std::string& text) {
    std::fflush(stdout);
    std::fprintf(stderr, "ramix: left out, %s longer than %zu characters: %s\n", what,
                 kPathSize - 1, shown(text).c_str());
    leftundone();
}

// Directories and files left out for a path too long, for the closing
// count; a directory whose search pattern is too long stays in the tree
// and is not one of them.
unsigned long long toolong = 0;
// Entries whose names begin with a dot, which the walk leaves out, and
// destinations that would not fit, for the closing count.
unsigned long long dotnames = 0;
unsigned long long longdests = 0;

// "." and ".." are the directory itself and its parent, not entries of
// it.
bool dotname(const char* name) {
    return name[0] == '.' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

void leftoutentry(const std::string& path) {
    ++toolong;
    leftout("path", path);
}

// The pattern that a directory's subdirectories are searched with.
std::string dirpattern(const std::string& dir) { return dir + "*.*"; }

char* savetext(const char* text) {
    char* copy = strdup(text);
    if (copy == nullptr) fatalerr("not enough memory for the directory tree");
    return copy;
}

dirnode* newnode() {
    auto* node = static_cast<dirnode*>(std::calloc(1, sizeof(dirnode)));
    if (node == nullptr) fatalerr("not enough memory for the directory tree");
    return node;
}

unsigned searchmask(unsigned mask) { return (switches & SW_H) ? mask | kHidden : mask; }

// The subdirectories of a directory that is in the tree. Where its search
// pattern would not fit, the directory stays (its line, its count, its
// callbacks) and only what lies below it is left out.
dirnode* contents(const char* dir) {
    std::string pattern = dirpattern(dir);
    if (fits(pattern)) return dotree(dir);
    leftout("search pattern", pattern);
    return nullptr;
}

// One kind of the closing count, when there is any of it: "1 FIFO",
// "2 FIFOs".
void addcount(std::string& text, unsigned long long count, const char* one, const char* many) {
    if (count == 0) return;
    text += text.empty() ? "" : ", ";
    text += std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

void checksource(const char* path) {
    char dir[kPathSize];
    copybounded(dir, path, "path");
    rmslash(dir);
    unsigned attributes = 0;
    if (sys::getattr(dir, &attributes) != 0) {
        // A drive the map doesn't name is said so, with what the map does
        // name: the path itself may be right.
        char letter = dir[0];
        char buffer[sys::kDirBufferSize];
        if (letter >= 'A' && letter <= 'Z' && sys::getdir(letter - 'A' + 1, buffer) == kInvalidDrive)
            fatalerr("drive %c: is not mapped; %s", letter, sys::drivemap().c_str());
        fatalerr("path not found: %s", shown(dir).c_str());
    }
    if (!(attributes & kDirectory)) fatalerr("not a directory: %s", shown(dir).c_str());
}

void leftoutdestination() { ++longdests; }

void saypassed() {
    if (switches2 & SW2_SILENT) return;
    sys::passedcounts host = sys::passedover();
    std::string text;
    addcount(text, host.links, "symbolic link", "symbolic links");
    addcount(text, host.fifos, "FIFO", "FIFOs");
    addcount(text, host.devices, "device", "devices");
    addcount(text, host.sockets, "socket", "sockets");
    addcount(text, host.foreignnames, "name DOS can't write", "names DOS can't write");
    addcount(text, dotnames, "name beginning with a dot", "names beginning with a dot");
    addcount(text, host.caseclashes, "name equal but for case", "names equal but for case");
    std::string beyond = "beyond " + std::to_string(kPathSize - 1) + " characters";
    addcount(text, toolong, ("entry " + beyond).c_str(), ("entries " + beyond).c_str());
    addcount(text, longdests, ("destination " + beyond).c_str(), ("destinations " + beyond).c_str());
    if (text.empty()) return;
    std::fflush(stdout);
    std::fprintf(stderr, "ramix: passed over %s\n", text.c_str());
}

dirnode* maketree(const char* path) {
    checksource(path);
    dirnode* node = newnode();
    node->path = savetext(path);
    node->child = contents(node->path);
    treeroot = node;
    return node;
}

dirnode* dotree(const char* dir) {
    dirnode* list = nullptr;
    std::string pattern = std::string(dir) + "*.*";
    sys::findrec record{};
    sys::search search;
    int rc = sys::findfirst(pattern.c_str(), searchmask(kDirectory), &record, &search);
    while (rc == 0) {
        checkbreak();
        const char* name = sys::recname(record);
        // The build lists every entry once, files too: a name beginning
        // with a dot is counted here whatever the walk visits later.
        if (dotname(name)) ++dotnames;
        if ((sys::recattr(record) & kDirectory) && name[0] != '.') {
            std::string path = std::string(dir) + name + "\\";
            if (!fits(path)) {
                leftoutentry(path);
            } else {
                dirnode* node = newnode();
                node->next = list;
                list = node;
                node->name = savetext(name);
                node->path = savetext(path.c_str());
                node->child = contents(node->path);
            }
        }
        rc = sys::findnext(&record, &search);
        if (sys::badhandle(rc)) {
            std::printf("ramix: Invalid handle %u in DOSFINDNEXT()\n", search.handle);
            std::exit(1);
        }
    }
    sys::findclose(&search);
    return list;
}

int maptree(dirnode* list, dircallback pre, dircallback post, filecallback file) {
    for (dirnode* node = list; node != nullptr; node = node->next) {
        checkbreak();
        if (pre != nullptr) pre(node, node->path);
        if (switches & SW_A) enumfiles(node->path, node, file);
        if (node->child != nullptr) maptree(node->child, pre, post, file);
        if (post != nullptr) post(node, node->path);
    }
    return 0;
}

int enumfiles(const char* dir, dirnode* node, filecallback file) {
    std::string pattern = std::string(dir) + inwildcard;
    if (!fits(pattern)) {
        // Where the file wildcard is the tree's own "*.*", the tree build
        // has named this pattern already.
        if (file != nullptr && pattern != dirpattern(dir)) leftout("search pattern", pattern);
        return -1;
    }
    // The directory stays at the front of the buffer; each file's name
    // goes after it.
    char fullpath[kPathSize];
    std::size_t dirlength = std::strlen(dir);
    std::memcpy(fullpath, dir, dirlength);
    sys::findrec record{};
    sys::search search;
    int rc = sys::findfirst(pattern.c_str(), searchmask(0), &record, &search);
    while (rc == 0) {
        checkbreak();
        const char* name = sys::recname(record);
        if (name[0] != '.' && file != nullptr) {  // with no callback nothing is visited or left out
            std::size_t namelength = std::strlen(name);
            if (dirlength + namelength >= kPathSize) {
                leftoutentry(std::string(dir) + name);
            } else {
                std::memcpy(fullpath + dirlength, name, namelength + 1);
                file(node, fullpath, &record);
            }
        }
        rc = sys::findnext(&record, &search);
    }
    sys::findclose(&search);
    return rc;
}

std::uint16_t fexist(const char* path, unsigned mask) {
    if (sys::findonce(path, mask, &workname) != 0) return 0;
    return static_cast<std::uint16_t>(0x8000 | sys::recattr(workname));
}

}  // namespace ramix
