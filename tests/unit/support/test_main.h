// What the main of the test binaries (test_main.cpp) tells the tests.
#pragma once

#include <string>

namespace testsupport {

// The TMPDIR the test binary was started with, or /tmp where none was
// set: where the tests' scratch trees go, beside the binary's own folder
// that it sets as TMPDIR. Kept short, as /tmp is, where a test needs its
// host paths short (the archiver refuses long ones).
const std::string& tmpbase();

}  // namespace testsupport
