// One file that both systems' found-file records must describe alike: the
// tests of each build check their record against the same expectations.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/host/core/stamps.h"
#include "unit/support/host_tree.h"

namespace testsupport {

struct RecordFile {
    static constexpr const char* kName = "Report.Quarterly.Data";
    static constexpr std::uint32_t kSize = 70000;  // more than 16 bits hold
    static constexpr host::DosStamp kWritten = host::make_stamp(2003, 9, 17, 8, 15, 42);
    unsigned attributes = 0;

    // Makes the file in tree, read-only and, where extended attributes
    // work, hidden with its archive bit cleared, as Samba keeps it. Needs
    // TZ=UTC.
    explicit RecordFile(const TempTree& tree) {
        tree.write(kName, std::string(kSize, 'r'), 0444);
        tree.set_mtime(kName, utc(2003, 9, 17, 8, 15, 43));
        attributes = 0x01 | (tree.set_dosattrib(kName, samba_dosattrib(0x02)) ? 0x02 : 0x20);
    }
};

}  // namespace testsupport
