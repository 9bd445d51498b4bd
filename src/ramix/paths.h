// Path arguments: the steps that turn the typed paths into the forms the
// commands use, and the small path routines they share.
#pragma once

#include <cstddef>
#include <string>

namespace ramix {

// Makes path absolute in place: upper case, drive letter, ":\".
void fixup(char* path, std::size_t size);
template <std::size_t N>
void fixup(char (&path)[N]) {
    fixup(path, N);
}

// Removes one trailing '\', except from a drive root ("C:\").
void rmslash(char* path);

// The directory without one trailing '\', then '\' unless name begins with
// one, then name.
std::string pathize(const char* dir, const char* name);

// True for a drive root ("C:\") and for "\".
bool rootdirp(const char* path);

// True when one of the two texts begins with the other.
bool subtreep(const char* a, const char* b);

// The current directory of a drive (1 for A) as "C:\DIR" ("C:\" at its
// root), in upper case. A drive that isn't ready counts as being at its
// root; a directory that can't be read ends the run.
std::string curdirof(int drive);

// Steps 1 to 9: the paths split, joined to current directories, ending in
// '\', and the raw destination kept.
void prepaths();
// Steps 10 and 11: both paths made absolute, and their lengths.
void fixpaths();

}  // namespace ramix
