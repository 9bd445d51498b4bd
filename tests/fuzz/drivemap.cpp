// The drive map as RAMIX_DRIVES gives it: whatever the text, the reader
// either refuses it with a message fit to show, or gives drives that the
// rest of the host layer can rely on, and that read the same when the map
// is written out again.
#include <cstring>
#include <string>
#include <vector>

#include "platform/host/lookup/drives.h"
#include "tests/fuzz/check.h"
#include "tests/fuzz/entry.h"

namespace {

bool shows_no_control_characters(const std::string& message) {
    for (char c : message) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return false;
    }
    return true;
}

void check_drive(const host::DriveSpec& spec, std::string_view input) {
    FUZZ_CHECK(spec.drive >= 0 && spec.drive < host::kDriveLetters, input);
    FUZZ_CHECK(!spec.root.empty() && spec.root[0] == '/', input);
    FUZZ_CHECK(spec.root == "/" || spec.root.back() != '/', input);
    FUZZ_CHECK(spec.root.find(':') == std::string::npos, input);
    for (const std::string& part : spec.cwd) {
        FUZZ_CHECK(!part.empty() && part != "." && part != "..", input);
        FUZZ_CHECK(part.find_first_of(":\\/") == std::string::npos, input);
    }
}

// The map written out again from what was read: read anew, it must give
// the same drives, or the reader would not settle on one meaning.
std::string written(const std::vector<host::DriveSpec>& specs) {
    std::string text;
    for (const host::DriveSpec& spec : specs) {
        if (!text.empty()) text += ';';
        text += static_cast<char>('A' + spec.drive);
        text += '=';
        text += spec.root;
        if (spec.cwd.empty()) continue;
        text += ":";
        for (const std::string& part : spec.cwd) text += "\\" + part;
    }
    return text;
}

bool same(const std::vector<host::DriveSpec>& a, const std::vector<host::DriveSpec>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].drive != b[i].drive || a[i].root != b[i].root || a[i].cwd != b[i].cwd) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzzsupport::as_text(data, size);
    host::DriveMap map = host::parse_drive_map(input);
    if (!map.ok()) {
        FUZZ_CHECK(map.specs.empty(), input);
        FUZZ_CHECK(shows_no_control_characters(map.error), input);
        return 0;
    }
    const std::vector<host::DriveSpec>& specs = map.specs;
    FUZZ_CHECK(!specs.empty(), input);
    bool seen[host::kDriveLetters] = {};
    for (const host::DriveSpec& spec : specs) {
        check_drive(spec, input);
        FUZZ_CHECK(!seen[spec.drive], input);
        seen[spec.drive] = true;
    }
    host::DriveMap again = host::parse_drive_map(written(specs));
    FUZZ_CHECK(again.ok(), input);
    FUZZ_CHECK(same(specs, again.specs), input);
    return 0;
}
