// The cause of the last failed file operation, as the sys layer gives it
// to the program: each failure's own, kept through the closes and the
// removal that clean up after a failed copy, and gone once new work
// succeeds.
#include <gtest/gtest.h>

#include <string>

#include "sys/sys.h"
#include "unit/support/host_tree.h"

namespace {

std::string cause() {
    const char* text = ramix::sys::failcause();
    return text != nullptr ? text : "(none)";
}

class FailCause : public testsupport::DriveTest {
protected:
    void SetUp() override {
        DriveTest::SetUp();
        tree.write("c/RO.TXT", "keep", 0444);
        tree.write("c/OK.TXT", "go");
        tree.write("c/FULL/F", "f");
        tree.write("c/SRC", "source");
        tree.mkdir("c/DIR");
        map("C=" + tree.path("c"));
    }
};

TEST_F(FailCause, EachFailureHasItsOwnAndSuccessForgetsIt) {
    using namespace ramix;
    EXPECT_NE(sys::remove("C:\\RO.TXT"), 0);
    EXPECT_EQ(cause(), "read-only");
    EXPECT_NE(sys::rmdir("C:\\FULL"), 0);
    EXPECT_EQ(cause(), "not empty");
    EXPECT_NE(sys::mkdir("C:\\NO\\NEW"), 0);
    EXPECT_EQ(cause(), "path not found");
    EXPECT_EQ(sys::remove("C:\\OK.TXT"), 0);
    EXPECT_EQ(cause(), "(none)");

    // The copy closes its source after the destination was refused; the
    // cause is still the refusal's.
    EXPECT_EQ(sys::docopyfile("C:\\SRC", "C:\\DIR"), sys::CP_NODEST);
    EXPECT_EQ(cause(), "exists as a directory");
    EXPECT_EQ(sys::docopyfile("C:\\SRC", "C:\\COPY"), sys::CP_OK);
    EXPECT_EQ(cause(), "(none)");
    EXPECT_EQ(tree.content("c/COPY"), "source");
}

}  // namespace
