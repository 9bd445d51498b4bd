// The per-file question of /Q, in the program itself: what it writes, what
// it reads, what the answers return, and that Q and the end of the input
// set the verify state back before the run ends.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ramix/globals.h"
#include "ramix/query.h"
#include "support/host_tree.h"
#include "sys/sys.h"

namespace {

namespace sys = ramix::sys;

constexpr const char* kFormat = "Delete file %s? (Y/N/A/Q): ";
const std::string kQuestion = "Delete file C:\\T\\F? (Y/N/A/Q): ";

class Query : public testsupport::DriveTest {
protected:
    void SetUp() override {
        DriveTest::SetUp();
        saved_ = ramix::switches;
    }
    void TearDown() override {
        ramix::switches = saved_;
        EXPECT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
        DriveTest::TearDown();
    }
    // Standard input reads text from here on.
    void input(const std::string& text) {
        tree.write("stdin", text);
        ASSERT_NE(std::freopen(tree.path("stdin").c_str(), "r", stdin), nullptr);
    }
    // doquery on C:\T\F, with what it wrote to standard output.
    static int ask(std::string& out) {
        ::testing::internal::CaptureStdout();
        int rc = ramix::doquery(kFormat, "C:\\T\\F");
        out = ::testing::internal::GetCapturedStdout();
        return rc;
    }

    std::uint16_t saved_ = 0;
};

// Without /Q: yes at once, nothing written, nothing read.
TEST_F(Query, WithoutTheSwitchSaysYesAtOnce) {
    ramix::switches = ramix::SW_D | ramix::SW_A;
    input("n");
    std::string out;
    EXPECT_EQ(ask(out), 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(std::getchar(), 'n');
}

// Each answer, in either case, after whatever is passed over; the rest of
// the line stays for the next question. A clears /Q.
TEST_F(Query, Answers) {
    struct Case {
        const char* input;
        int rc;
        const char* echo;
        bool stillasks;
        int next;  // the character the next read gets
    } cases[] = {
        {"y\n", 1, "YES\n", true, '\n'},  {"Y", 1, "YES\n", true, EOF},
        {"n\n", 0, "NO\n", true, '\n'},   {"N", 0, "NO\n", true, EOF},
        {"a\n", 1, "ALL\n", false, '\n'}, {"A", 1, "ALL\n", false, EOF},
        {"yes\n", 1, "YES\n", true, 'e'}, {" \n\tx?zn", 0, "NO\n", true, EOF},
        {"yn", 1, "YES\n", true, 'n'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.input));
        ramix::switches = ramix::SW_D | ramix::SW_A | ramix::SW_Q;
        input(c.input);
        std::string out;
        EXPECT_EQ(ask(out), c.rc);
        EXPECT_EQ(out, kQuestion + c.echo);
        EXPECT_EQ((ramix::switches & ramix::SW_Q) != 0, c.stillasks);
        EXPECT_EQ(std::getchar(), c.next);
    }
}

void sayverify() { std::fprintf(stderr, "verify %u\n", sys::getverify()); }

// Q, and the end of the input, end the run with "exit" and status 1, the
// verify state set back to what it was at the start, on or off.
TEST_F(Query, QuitAndTheEndOfInputSetVerifyBack) {
    struct Case {
        const char* input;
        unsigned oldverify;
        const char* stderr_is;
    } cases[] = {
        {"q", 0, "^ramix: exit\nverify 0\n$"},
        {"xQ", 1, "^ramix: exit\nverify 1\n$"},
        {"", 0, "^ramix: exit\nverify 0\n$"},
        {"\n \n", 1, "^ramix: exit\nverify 1\n$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.input));
        input(c.input);
        EXPECT_EXIT(
            {
                ramix::switches = ramix::SW_D | ramix::SW_A | ramix::SW_Q | ramix::SW_V;
                ramix::oldverify = static_cast<std::uint16_t>(c.oldverify);
                sys::setverify(c.oldverify ? 0 : 1);
                std::atexit(sayverify);
                ramix::doquery(kFormat, "C:\\T\\F");
            },
            ::testing::ExitedWithCode(1), c.stderr_is);
    }
}

}  // namespace
