// Both systems' found-file records, side by side: the same file gives the
// same name, attributes, size and date and time of last write in each.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "platform/dos/int21.h"
#include "platform/os2/doscalls.h"
#include "platform/host/core/stamps.h"
#include "unit/support/host_tree.h"

namespace {

// name, attributes, size, date, time, whole size
using Fields = std::tuple<std::string, unsigned, std::uint32_t, std::uint16_t, std::uint16_t, std::uint64_t>;

// Walks one OS/2 search from first to last match, one record per call, so the list keeps the order
// the search gives. Any non-zero code ends the loop, so a failed search gives an empty list just
// as one with no matches does.
std::vector<Fields> os2_records(const char* spec, unsigned mask) {
    std::vector<Fields> out;
    os2::FindBuffer buf{};
    os2::HDIR h = os2::kNewSearchHandle;
    os2::USHORT count = 1;
    os2::USHORT rc = os2::DosFindFirst(spec, &h, static_cast<os2::USHORT>(mask), &buf, sizeof buf, &count, 0);
    while (rc == 0) {
        // Packed fields are copied, never bound to references.
        out.emplace_back(buf.name, unsigned{buf.attributes}, std::uint32_t{buf.size},
                         std::uint16_t{buf.written_date}, std::uint16_t{buf.written_time},
                         std::uint64_t{buf.whole_size});
        // The count goes in by address and is set to 1 again, so each call asks for a single
        // record, which is all buf has room for.
        count = 1;
        rc = os2::DosFindNext(h, &buf, sizeof buf, &count);
    }
    // The handle keeps its starting value when no search was opened, and then there is nothing to
    // close.
    if (h != os2::kNewSearchHandle) os2::DosFindClose(h);
    return out;
}

// The DOS counterpart passes no handle: records arrive in rec, which has to be set as the transfer
// area before the first find. The carry flag ends the loop, on an error as well as at the end of
// the matches.
std::vector<Fields> dos_records(const char* spec, unsigned mask) {
    std::vector<Fields> out;
    dos::FindRecord rec{};
    dos::Registers regs;
    regs.set_ah(dos::kSetTransferArea);
    regs.ds_dx = &rec;
    dos::int21(regs);
    regs = {};
    regs.set_ah(dos::kFindFirst);
    regs.cx = static_cast<std::uint16_t>(mask);
    regs.ds_dx = const_cast<char*>(spec);
    dos::int21(regs);
    while (!regs.carry) {
        out.emplace_back(rec.name, unsigned{rec.attributes}, std::uint32_t{rec.size}, std::uint16_t{rec.date},
                         std::uint16_t{rec.time}, std::uint64_t{rec.whole_size});
        regs = {};
        regs.set_ah(dos::kFindNext);
        dos::int21(regs);
    }
    // rec is local, so its address must not stay set as the transfer area once this function
    // returns.
    regs = {};
    regs.set_ah(dos::kSetTransferArea);  // back to the stand-in's own record
    dos::int21(regs);
    return out;
}

class BothRecords : public testsupport::DriveTest {};

TEST_F(BothRecords, SameFileSameFields) {
    bool xattrs = tree.xattrs_supported();
    tree.write("plain.txt", std::string(100, 'p'));
    tree.write("Long Name With Spaces.document", "x");
    tree.write("readonly", "r", 0444);
    tree.write("empty");
    tree.mkdir("Sub");
    tree.write("Sub/inner");
    tree.write("hidden", "h");
    if (xattrs) {
        ASSERT_TRUE(tree.set_dosattrib("hidden", "0x02"));
    }
    // A size past 32 bits: the size field holds its low 32, the whole size
    // beside it all of it.
    tree.write("sparse");
    {
        // Extending the empty file sets its length without writing 5 GB of data.
        int fd = ::open(tree.path("sparse").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, (off_t{5} << 30) + 123), 0);
        ::close(fd);
    }
    // The step of 3601 seconds is added before each use, so plain.txt gets 01:00:00 on 1 January
    // 2000, Sub, the fifth, 05:00:04, and sparse, the seventh, 07:00:06. Sub is stamped after its
    // inner file is made, since creating an entry changes a directory's own time.
    std::time_t t = testsupport::utc(1999, 12, 31, 23, 59, 59);
    for (const char* name : {"plain.txt", "Long Name With Spaces.document", "readonly", "empty", "Sub",
                             "hidden", "sparse"})
        tree.set_mtime(name, t += 3601);
    map_c();

    for (const char* spec : {"C:\\*.*", "C:\\SUB\\*.*"}) {
        for (unsigned mask : {0x00u, 0x10u, 0x16u}) {
            std::vector<Fields> os2 = os2_records(spec, mask);
            EXPECT_FALSE(os2.empty()) << spec << " mask " << mask;
            EXPECT_EQ(os2, dos_records(spec, mask)) << spec << " mask " << mask;
        }
    }

    std::vector<Fields> all = os2_records("C:\\*.*", 0x16);
    auto written = [](int hour, int minute, int second) {
        host::DosStamp s = host::make_stamp(2000, 1, 1, hour, minute, second);
        return std::make_tuple(s.date, s.time);
    };
    // The indexes below rely on an order that ignores case: empty, hidden, Long Name, plain.txt,
    // readonly, sparse, Sub.
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ(std::get<0>(all[0]), "empty");
    EXPECT_EQ(std::get<1>(all[1]), xattrs ? 0x22u : 0x20u);  // hidden
    EXPECT_EQ(std::get<1>(all[4]), 0x21u);                    // readonly
    // 5 * 2^30 + 123 less 2^32 leaves 2^30 + 123.
    EXPECT_EQ(std::get<2>(all[5]), (1u << 30) + 123);         // sparse
    EXPECT_EQ(std::get<5>(all[5]), (std::uint64_t{5} << 30) + 123);
    EXPECT_EQ(std::get<5>(all[0]), 0u);
    EXPECT_EQ(std::get<5>(all[3]), 100u);                     // plain.txt
    EXPECT_EQ(std::make_tuple(std::get<3>(all[5]), std::get<4>(all[5])), written(7, 0, 6));
    EXPECT_EQ(all[6], std::tuple_cat(std::make_tuple(std::string("Sub"), 0x10u, 0u), written(5, 0, 4),
                                     std::make_tuple(std::uint64_t{0})));
}

}  // namespace
