// The main of every test binary: GoogleTest's, run with a temporary folder
// of the binary's own as TMPDIR. Whatever the programs and children the
// tests start leave in TMPDIR (the archiver's temporaries of a run a test
// interrupts, above all), and the trees the unit tests make there, go with
// the folder when the binary ends, however its tests went.
//
// The folder is made below the TMPDIR the binary was started with (/tmp
// where none is set), beside the scratch trees of the other tests, so
// that a run given a folder of its own keeps everything in it. It is open to every user, as /tmp is, since some tests
// run a program as another user, who writes its temporaries there.
#include "unit/support/test_main.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The folder, and the process that made it: a child forked by a test
// (a death test, a fork before an exec) that ends by exit() runs the same
// handlers, and must leave its parent's folder alone.
std::string folder;
pid_t owner = 0;

void remove_folder() {
    if (folder.empty() || ::getpid() != owner) return;
    std::error_code ec;
    // Read-only directories would stop the removal when the tests don't
    // run as root, and a test may have left one.
    for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    fs::remove_all(folder, ec);
    if (ec) std::fprintf(stderr, "removing the tests' TMPDIR %s: %s\n", folder.c_str(), ec.message().c_str());
    folder.clear();
}

// Makes the folder and sets TMPDIR to it; false, with a word on stderr,
// where it can't be made (the tests then run with TMPDIR as it was).
bool make_folder() {
    std::string templ = testsupport::tmpbase() + "/ramix-tests-XXXXXX";
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
        std::fprintf(stderr, "making the tests' TMPDIR %s: %s\n", templ.c_str(), std::strerror(errno));
        return false;
    }
    folder = name.data();
    owner = ::getpid();
    std::atexit(remove_folder);
    if (::chmod(folder.c_str(), 01777) != 0 || ::setenv("TMPDIR", folder.c_str(), 1) != 0) {
        std::fprintf(stderr, "setting the tests' TMPDIR %s: %s\n", folder.c_str(), std::strerror(errno));
        remove_folder();
        return false;
    }
    return true;
}

}  // namespace

const std::string& testsupport::tmpbase() {
    static const std::string base = [] {
        const char* given = std::getenv("TMPDIR");
        return std::string(given != nullptr && given[0] == '/' ? given : "/tmp");
    }();
    return base;
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    testsupport::tmpbase();  // read before TMPDIR changes
    make_folder();
    int status = RUN_ALL_TESTS();
    remove_folder();
    return status;
}
