// Feeds every file of the directories (or the files) named on the command
// line, in name order, to a fuzz target's entry point, as libFuzzer would
// feed them, for builds without libFuzzer. A fault aborts the run, after
// the name of the file that caused it.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/fuzz/entry.h"

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> inputs(const char* arg) {
    std::vector<fs::path> files;
    if (fs::is_directory(arg)) {
        for (const fs::directory_entry& entry : fs::directory_iterator(arg))
            if (entry.is_regular_file()) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
    } else {
        files.emplace_back(arg);
    }
    return files;
}

bool feed(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return false;
    }
    // A buffer of the input's own size: a read past it is a read past
    // the allocation.
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::printf("%s\n", file.c_str());
    std::fflush(stdout);
    LLVMFuzzerTestOneInput(data.data(), data.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t fed = 0;
    for (int i = 1; i < argc; ++i) {
        for (const fs::path& file : inputs(argv[i])) {
            if (!feed(file)) return 1;
            ++fed;
        }
    }
    if (fed == 0) {
        std::fprintf(stderr, "no input to feed\n");
        return 1;
    }
    std::printf("%zu inputs, no fault\n", fed);
    return 0;
}
