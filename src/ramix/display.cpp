#include "ramix/display.h"

#include <cstdio>
#include <cstring>

#include "ramix/globals.h"
#include "ramix/paths.h"
#include "ramix/report.h"

namespace ramix {

std::uint64_t filecount = 0;
std::uint64_t dircount = 0;
std::uint64_t total = 0;
std::uint64_t clus = 0;
std::uint64_t fclus = 0;
std::uint32_t allocunit = 0;

namespace {

// Whether the source drive could be examined when its unit was read: a
// drive that isn't ready is no fault of its allocation unit.
bool driveready = true;

// What printf needs for a 64-bit count, whatever the host's long is.
unsigned long long whole(std::uint64_t n) { return n; }

// Builds the tree of the source, reads the source drive's allocation unit
// and resets the counters.
dirnode* starttree() {
    dirnode* root = maketree(infnam);
    int unit = sys::clussize(infnam[0] - 64);
    driveready = unit >= 0;
    allocunit = unit > 0 ? static_cast<std::uint32_t>(unit) : 0;
    total = clus = fclus = 0;
    dircount = filecount = 0;
    return root;
}

}  // namespace

void tdisplay() {
    if (fncount == 0) fatalerr("pathname missing for tree display");
    if (fncount != 1) fatalerr("incorrect number of pathnames");
    dirnode* root = starttree();
    maptree(root, printdir, nullptr, printname);
    if (switches & SW_I) sayinfo();
}

void ttotal() {
    if (fncount != 1) usage();
    dirnode* root = starttree();
    maptree(root, totaldir, nullptr, totalfile);
    sayinfo();
}

void printdir(dirnode*, char* path) {
    char copy[kPathSize];
    copybounded(copy, path, "path");
    rmslash(copy);
    if (switches & SW_DIR)
        std::printf("%s\t<DIR>\n", copy);
    else if (!(switches & SW_A))
        std::printf("%s\n", copy);
    if (switches & SW_I) ++dircount;
}

void printname(dirnode* node, char* path, sys::findrec* record) {
    if (!(switches & SW_I)) {
        char copy[kPathSize];
        copybounded(copy, path, "path");
        rmslash(copy);
        std::puts(copy);
        return;
    }
    totalfile(node, path, record);
    unsigned date = sys::recdate(*record);
    unsigned time = sys::rectime(*record);
    // A size wider than its column widens the line rather than lose digits.
    std::printf("%-50.50s %8llu  %02d-%02d-%02d %02d:%02d\n", path, whole(sys::recwholesize(*record)),
                static_cast<int>((date >> 5) & 0x0F), static_cast<int>(date & 0x1F),
                static_cast<int>((date >> 9) + 1980), static_cast<int>(time >> 11),
                static_cast<int>((time >> 5) & 0x3F));
}

void totaldir(dirnode*, char*) { ++dircount; }

void totalfile(dirnode*, char*, sys::findrec* record) {
    std::uint64_t size = sys::recwholesize(*record);
    ++filecount;
    total += size;
    // A unit that can't be known counts no clusters rather than dividing
    // by zero; sayinfo says so.
    if (allocunit != 0) clus += size / allocunit + (size % allocunit != 0 ? 1 : 0);
    fclus += (size >> 9) + ((size & 0x1FF) != 0 ? 1 : 0);
}

void sayinfo() {
    std::printf("Tree %s%s contains %llu files in %llu directories,\n", infnam, inwildcard,
                whole(filecount), whole(dircount));
    std::printf("%llu bytes (%lluK)\n", whole(total), whole(total >> 10));
    if (allocunit == 0) {
        std::fflush(stdout);
        if (!driveready)
            std::fprintf(stderr, "ramix: drive %s: is not ready; its clusters are not counted\n",
                         shown({infnam, 1}).c_str());
        else
            std::fprintf(stderr,
                         "ramix: the allocation unit of drive %s: is unknown or 64K or larger; "
                         "its clusters are not counted\n",
                         shown({infnam, 1}).c_str());
    }
    std::printf("%llu clusters for drive %c:  (%lluK)\n", whole(clus), infnam[0],
                whole(clus * allocunit >> 10));
    std::printf("%llu clusters for floppy drive:  (%lluK)\n", whole(fclus), whole(fclus * 512u >> 10));
}

}  // namespace ramix
