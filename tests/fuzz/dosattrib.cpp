// The value of user.DOSATTRIB as another program may have left it: the
// first byte of an input is the attribute bits to store, the second says
// whether the entry holds a value, the rest is that value. Reading any
// value stays within it; storing bits over any value gives one that reads
// back with those bits and stays as it is when they are stored again.
#include <string>
#include <vector>

#include "platform/host/volume/dosattrib.h"
#include "tests/fuzz/check.h"
#include "tests/fuzz/entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzzsupport::as_text(data, size);
    int read = host::read_dos_attrib(input.data(), input.size()).bits;
    FUZZ_CHECK(read >= -1 && read <= 0xFF, input);
    if (size < 2) return 0;

    const unsigned bits = data[0];
    const bool had_old = (data[1] & 1) != 0;
    const std::string old(input.substr(2));
    const std::string text = host::encode_dos_attrib(old, had_old, bits);
    // Read back from an allocation of the value's own size, so that a read
    // past its end is one past the allocation.
    const std::vector<char> stored(text.begin(), text.end());
    int back = host::read_dos_attrib(stored.data(), stored.size()).bits;
    FUZZ_CHECK(back >= 0, input);
    // Read-only, hidden and system come back as stored, whatever form the
    // old value had.
    constexpr int kKept = 0x01 | 0x02 | 0x04;
    FUZZ_CHECK((back & kKept) == static_cast<int>(bits & kKept), input);
    // Storing the same bits again changes nothing.
    FUZZ_CHECK(host::encode_dos_attrib(text, true, bits) == text, input);
    return 0;
}
