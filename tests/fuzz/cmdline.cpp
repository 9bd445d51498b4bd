// The command line as the program reads it: each line of the input is one
// argument after the program's name. The arguments go through the switch
// and macro options and the path steps, as at the start of a run; where
// the program would end the run for them, the next input comes. Paths
// that get through are absolute directories, within their buffers.
#include <cstring>
#include <string>
#include <vector>

#include "ramix/cmdline.h"
#include "ramix/globals.h"
#include "ramix/paths.h"
#include "tests/fuzz/check.h"
#include "tests/fuzz/entry.h"
#include "tests/fuzz/runended.h"
#include "tests/fuzz/setup.h"

namespace {

// More arguments than this only say the same again.
constexpr std::size_t kMostArguments = 12;

void reset_globals() {
    using namespace ramix;
    switches = switches2 = 0;
    fncount = 0;
    ncallstr[0] = dbcallstr[0] = dacallstr[0] = '\0';
    infnam[0] = outfnam[0] = rawoutfnam[0] = '\0';
    std::strcpy(inwildcard, "*.*");
    inlen = outlen = 0;
}

bool absolute_directory(const char* path) {
    std::size_t n = std::strlen(path);
    return n >= 3 && path[1] == ':' && path[2] == '\\' && path[n - 1] == '\\';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzzsupport::as_text(data, size);
    if (input.find('\0') != std::string_view::npos) return 0;  // no argument holds one
    fuzzsupport::map_drives_once();
    reset_globals();

    std::vector<std::string> args = fuzzsupport::lines(input, kMostArguments);
    std::vector<char*> argv;
    std::string name = "ramix";
    argv.push_back(name.data());
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(argv.size() - 1);

    const bool read = fuzzsupport::runs_through([&] {
        ramix::readargs(argc, argv.data());
        ramix::prepaths();
        ramix::fixpaths();
    });
    if (!read) return 0;
    FUZZ_CHECK(absolute_directory(ramix::infnam), input);
    FUZZ_CHECK(absolute_directory(ramix::outfnam), input);
    FUZZ_CHECK(ramix::inlen == static_cast<int>(std::strlen(ramix::infnam)), input);
    FUZZ_CHECK(std::strlen(ramix::inwildcard) < ramix::kWildSize, input);
    return 0;
}
