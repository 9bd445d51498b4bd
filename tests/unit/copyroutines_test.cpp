// The copy command's own routines beside the walk: cmpdate, and the
// directories and attributes it asks of each build's services.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "platform/host/core/stamps.h"
#include "ramix/copy.h"
#include "sys/sys.h"
#include "unit/support/host_tree.h"

namespace {

using ramix::cmpdate;
using ramix::stamp;

stamp at(int year, int month, int day, int hour, int minute, int second) {
    host::DosStamp s = host::make_stamp(year, month, day, hour, minute, second);
    return stamp{s.date, s.time};
}

// Field by field from the year down, as the packed words compare.
TEST(Cmpdate, OrdersStampsToTheirTwoSeconds) {
    const struct {
        stamp source, dest;
        int result;
    } cases[] = {
        {at(2000, 5, 5, 10, 0, 30), at(2000, 5, 5, 10, 0, 30), 0},
        {at(2000, 5, 5, 10, 0, 31), at(2000, 5, 5, 10, 0, 30), 0},  // one two-second unit
        {at(2000, 5, 5, 10, 0, 32), at(2000, 5, 5, 10, 0, 30), 1},
        {at(2000, 5, 5, 10, 59, 58), at(2000, 5, 5, 10, 0, 30), 1},  // the minutes decide
        {at(2000, 5, 5, 10, 0, 30), at(2000, 5, 5, 10, 59, 58), -1},
        {at(2000, 5, 5, 11, 0, 0), at(2000, 5, 5, 10, 59, 58), 1},
        {at(2000, 5, 6, 0, 0, 0), at(2000, 5, 5, 23, 59, 58), 1},  // the date before the time
        {at(2000, 6, 1, 0, 0, 0), at(2000, 5, 31, 23, 59, 58), 1},
        {at(2001, 1, 1, 0, 0, 0), at(2000, 12, 31, 23, 59, 58), 1},
        {at(1980, 1, 1, 0, 0, 0), at(2107, 12, 31, 23, 59, 58), -1},
        {at(2107, 12, 31, 23, 59, 58), at(1980, 1, 1, 0, 0, 0), 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cmpdate(c.source, c.dest), c.result)
            << std::hex << c.source.date << ":" << c.source.time << " vs " << c.dest.date << ":" << c.dest.time;
        // The same as comparing the words, date first.
        unsigned a = (unsigned{c.source.date} << 16) | c.source.time;
        unsigned b = (unsigned{c.dest.date} << 16) | c.dest.time;
        EXPECT_EQ(cmpdate(c.source, c.dest), a > b ? 1 : a < b ? -1 : 0);
    }
}

class CopyServices : public testsupport::DriveTest {
protected:
    void SetUp() override {
        DriveTest::SetUp();
        tree.mkdir("Dir");
        tree.write("file");
        tree.mkdir("hidden");
        (void)tree.set_dosattrib("hidden", "0x12");  // a directory all the same where it can't be hidden
        map_c();
    }
};

// mkdir gives access denied (13) wherever an entry of the name exists,
// whether a search would see it or not, and another code where the
// parent is missing.
TEST_F(CopyServices, MkdirTellsAccessDeniedApart) {
    EXPECT_EQ(ramix::sys::mkdir("C:\\NEW"), 0);
    EXPECT_TRUE(std::filesystem::is_directory(tree.path("NEW")));
    for (const char* taken : {"C:\\NEW", "C:\\dir", "C:\\FILE", "C:\\HIDDEN", "C:\\"}) {
        errno = 0;
        EXPECT_EQ(ramix::sys::mkdir(taken), -1) << taken;
        EXPECT_EQ(errno, 13) << taken;
    }
    errno = 0;
    EXPECT_EQ(ramix::sys::mkdir("C:\\NO\\NEW"), -1);
    EXPECT_NE(errno, 0);
    EXPECT_NE(errno, 13);
    EXPECT_FALSE(std::filesystem::exists(tree.path("NO")));
}

TEST_F(CopyServices, SetattrSetsTheBits) {
    EXPECT_EQ(ramix::sys::setattr("C:\\FILE", 0x01), 0);
    EXPECT_EQ(tree.mode("file") & 0222, 0u);
    EXPECT_EQ(ramix::sys::setattr("C:\\FILE", 0x20), 0);
    EXPECT_NE(tree.mode("file") & 0200, 0u);
    EXPECT_EQ(ramix::sys::setattr("C:\\NONE", 0x20), 2);
}

}  // namespace
