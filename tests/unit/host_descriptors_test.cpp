// Opens that find no descriptor to spare: once what is kept for later is
// closed and the open still fails, the host layer says "too many open
// files" (4), never that a path is missing, and a search says why it has
// nothing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/entries/attributes.h"
#include "platform/host/core/errors.h"
#include "platform/host/entries/fileops.h"
#include "platform/host/lookup/paths.h"
#include "platform/host/searches/search.h"
#include "unit/support/fileops_results.h"
#include "unit/support/host_tree.h"
#include "unit/support/proc_watch.h"

namespace {

class NoDescriptors : public testsupport::DriveTest {
protected:
    void TearDown() override {
        give_back();
        DriveTest::TearDown();
    }
    // Takes every descriptor the process may still open, the soft limit
    // lowered to a few above the lowest one free.
    void exhaust() {
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
        int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(lowest, 0);
        taken_.push_back(lowest);
        struct rlimit low = saved_;
        low.rlim_cur = static_cast<rlim_t>(lowest) + 16;
        ASSERT_LE(low.rlim_cur, saved_.rlim_max);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        lowered_ = true;
        for (int fd; (fd = ::dup(lowest)) >= 0;) taken_.push_back(fd);
        ASSERT_EQ(errno, EMFILE);
    }
    void give_back() {
        for (int fd : taken_) ::close(fd);
        taken_.clear();
        if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
        lowered_ = false;
    }
    static std::string search(const std::string& spec) {
        std::unique_ptr<host::DirSearch> s;
        int rc = testsupport::into(host::DirSearch::start(spec, 0x16), s);
        if (rc != 0) return "!" + std::to_string(rc);
        std::string names;
        std::uint32_t index = 0;
        host::FoundEntry e;
        while (s->next(index, e)) names += std::string(e.name) + " ";
        return names;
    }

private:
    struct rlimit saved_ {};
    bool lowered_ = false;
    std::vector<int> taken_;
};

TEST_F(NoDescriptors, TooManyOpenFilesIsNeverAMissingPath) {
    tree.write("dir/file", "x");
    map_c();
    testing::internal::CaptureStderr();
    exhaust();
    int fd = -1;
    EXPECT_EQ(search("C:\\DIR\\*.*"), "!4");
    EXPECT_EQ(host::code_of(host::get_attributes("C:\\DIR\\FILE")), host::kTooManyOpenFiles);
    EXPECT_EQ(testsupport::into(host::open_file("C:\\DIR\\FILE", host::Access::kRead), fd), host::kTooManyOpenFiles);
    EXPECT_EQ(host::code_of(host::make_dir("C:\\DIR\\NEW")), host::kTooManyOpenFiles);
    EXPECT_EQ(host::code_of(host::remove_dir("C:\\DIR\\NEW")), host::kTooManyOpenFiles);
    give_back();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ramix: could not read directory: C:\\DIR: Too many open files\n");

    // With descriptors to spare again, all is there as it was.
    EXPECT_EQ(search("C:\\DIR\\*.*"), ". .. file ");
    EXPECT_EQ(host::code_of(host::get_attributes("C:\\DIR\\FILE")), 0);
    EXPECT_EQ(host::code_of(host::make_dir("C:\\DIR\\NEW")), 0);
}

// The lookups hold the directories of the ways in use, not those of the
// tree's width: one after another in many sibling directories, they hold
// as many descriptors as at the first. Two ways that take turns (the
// source and the destination of a copy, on one drive) each keep their
// own: a lookup that comes back to one finds its directory still open,
// the same one, rather than opening it again.
TEST_F(NoDescriptors, LookupsHoldTheWaysInUseNotTheTreesWidth) {
    for (int i = 0; i < 300; ++i) tree.write("wide/D" + std::to_string(i) + "/F", "x");
    tree.write("src/a/b/c/F", "s");
    tree.mkdir("dst/a/b/c");
    map_c();
    ASSERT_EQ(host::resolve("C:\\WIDE\\D0\\F").presence, host::Presence::kFound);
    std::size_t first = testsupport::open_descriptors();
    for (int i = 1; i < 300; ++i)
        ASSERT_EQ(host::resolve("C:\\WIDE\\D" + std::to_string(i) + "\\F").presence, host::Presence::kFound);
    EXPECT_LE(testsupport::open_descriptors(), first);

    host::DirRef src = host::resolve("C:\\SRC\\A\\B\\C\\F").parent;
    host::DirRef dst = host::resolve("C:\\DST\\A\\B\\C\\F").parent;
    ASSERT_TRUE(src && dst);
    std::size_t both = testsupport::open_descriptors();
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(host::resolve("C:\\SRC\\A\\B\\C\\F").parent, src);
        EXPECT_EQ(host::resolve("C:\\DST\\A\\B\\C\\G" + std::to_string(i)).parent, dst);
    }
    EXPECT_EQ(testsupport::open_descriptors(), both);
}

}  // namespace
