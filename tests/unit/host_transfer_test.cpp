// How a file's data moves between the program's buffer and the kernel: a
// file read or a new file written in a row goes through the layer's
// buffer in kernel calls that end at page boundaries, while every call
// of the program gets and puts what a read or write of its own would,
// and a write the file won't take is reported by a call of the program's.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/host/core/errors.h"
#include "platform/host/entries/fileops.h"
#include "unit/support/fileops_results.h"
#include "unit/support/host_tree.h"
#include "unit/support/test_data.h"

namespace {

using testsupport::pattern;

constexpr std::size_t kPage = 4096;

class HostTransfer : public testsupport::DriveTest {
protected:
    void SetUp() override {
        DriveTest::SetUp();
        map_c();
    }

    // The descriptor's offset in its file.
    static off_t offset(int fd) { return ::lseek(fd, 0, SEEK_CUR); }
    // The size of the file open as fd, as the kernel has it now.
    static off_t kernel_size(int fd) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 ? st.st_size : -1;
    }
};

// The call sizes of the tables: the copy's, one that is a page, one that
// ends one byte short of one, and a mix whose calls end anywhere.
const struct {
    const char* what;
    std::vector<std::size_t> calls;  // repeated in turn
} kCallSizes[] = {
    {"65,535 bytes", {65535}},
    {"a page", {4096}},
    {"one byte short of a page", {4095}},
    {"mixed", {1, 65535, 7, 131072, 4097, 300000}},
};

// Sizes of file: empty, below a page, at and around the first call, and
// several buffers with a tail.
const std::size_t kFileSizes[] = {0, 1, 4095, 65535, 65536, 131073, 300000, 1 << 20};

// Each read gives what a read of its own would: as much as it asks while
// the file lasts, the rest at the end, then nothing; the data is the
// file's. Past the first read, the kernel's offset stands at a page
// boundary or at the end of the file, whatever the program asked.
TEST_F(HostTransfer, ReadsGetWhatTheyAskAndTheKernelReadsWholePages) {
    for (bool deny : {false, true}) {
        for (const auto& c : kCallSizes) {
            for (std::size_t size : kFileSizes) {
                SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(size) + " bytes" +
                             (deny ? ", denying writers" : ""));
                const std::string data = pattern(size);
                tree.write("src.dat", data);
                host::OpenRequest request;
                if (deny) request.share = host::Share::kDenyWriters;
                host::OpenResult opened;
                ASSERT_EQ(testsupport::into(host::open_entry("C:\\SRC.DAT", request), opened), 0);
                std::string out;
                std::vector<char> buffer(300000);
                for (std::size_t i = 0;; ++i) {
                    std::size_t ask = c.calls[i % c.calls.size()];
                    std::size_t got = 0;
                    ASSERT_EQ(testsupport::into(host::read_file(opened.fd, buffer.data(), ask), got), 0);
                    ASSERT_EQ(got, std::min(ask, size - out.size())) << "call " << i;
                    out.append(buffer.data(), got);
                    if (got == 0) break;
                    off_t at = offset(opened.fd);
                    if (i > 0) {
                        EXPECT_TRUE(at % kPage == 0 || at == static_cast<off_t>(size)) << "offset " << at;
                    }
                }
                EXPECT_TRUE(out == data);
                EXPECT_EQ(host::code_of(host::close_file(opened.fd, false)), 0);
            }
        }
    }
}

// A new file written in any calls gets every byte, each call putting all
// it gives; past the first write, the kernel's writes end at page
// boundaries, and the rest is written before its stamps are set or its
// status is asked, and at the close.
TEST_F(HostTransfer, WritesPutAllTheyGiveAndTheKernelWritesWholePages) {
    enum Settle { kStamp, kStatus, kClose };
    for (Settle settle : {kStamp, kStatus, kClose}) {
        for (const auto& c : kCallSizes) {
            for (std::size_t size : kFileSizes) {
                SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(size) + " bytes, settled by " +
                             (settle == kStamp ? "a stamp" : settle == kStatus ? "a status query" : "the close"));
                const std::string data = pattern(size);
                auto made = host::create_copy("C:\\DST.DAT");
                ASSERT_TRUE(made.ok());
                int fd = *made;
                std::size_t done = 0;
                off_t before = 0;
                for (std::size_t i = 0; done < size; ++i) {
                    std::size_t give = std::min(c.calls[i % c.calls.size()], size - done);
                    std::size_t put = 0;
                    ASSERT_EQ(host::code_of(host::write_file(fd, data.data() + done, give, put)), 0);
                    ASSERT_EQ(put, give) << "call " << i;
                    done += give;
                    off_t at = kernel_size(fd);
                    if (i > 0) {
                        EXPECT_TRUE(at == before || at % kPage == 0) << "size " << at;
                    }
                    before = at;
                }
                struct stat stamped {};
                if (settle == kStamp) {
                    ASSERT_EQ(host::code_of(host::set_file_stamp(fd, host::DosStamp{0x0021, 0})), 0);
                    EXPECT_EQ(kernel_size(fd), static_cast<off_t>(size));
                    ASSERT_EQ(::fstat(fd, &stamped), 0);
                } else if (settle == kStatus) {
                    host::FileStatus st;
                    ASSERT_EQ(testsupport::into(host::file_status(fd), st), 0);
                    EXPECT_EQ(st.size, size);
                }
                ASSERT_EQ(host::code_of(host::close_file(fd, true)), 0);
                EXPECT_TRUE(tree.content("DST.DAT") == data);
                if (settle == kStamp) {
                    struct stat st {};
                    ASSERT_EQ(::stat(tree.path("DST.DAT").c_str(), &st), 0);
                    EXPECT_EQ(st.st_mtim.tv_sec, stamped.st_mtim.tv_sec) << "a write after the stamp moved it";
                    EXPECT_EQ(st.st_mtim.tv_nsec, stamped.st_mtim.tv_nsec);
                }
            }
        }
    }
}

// A file that takes no more than limit bytes (RLIMIT_FSIZE, where a write
// past it falls short or fails with EFBIG, as on a full disk), written in
// the copy's calls until one falls short: the first call that puts less
// than it gives is the one whose bytes, or those of the calls before it,
// the file would not take; where every call put all, the close reports a
// write fault and the name keeps what it held. Nothing the file did not
// take is ever lost silently.
TEST_F(HostTransfer, AWriteTheFileWontTakeIsReportedByACallOfTheProgram) {
    const std::size_t size = 300000;
    const std::size_t limits[] = {0, 100, 65535, 65536, 131072, 200000, 299999, 300000};
    const std::string data = pattern(size);
    struct sigaction ignore {}, saved {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &saved), 0);
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    for (std::size_t limit : limits) {
        SCOPED_TRACE("the file takes " + std::to_string(limit) + " bytes");
        tree.write("DST.DAT", "the old file");
        auto made = host::create_copy("C:\\DST.DAT");
        ASSERT_TRUE(made.ok());
        int fd = *made;
        struct rlimit cap = before;
        cap.rlim_cur = limit;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &cap), 0);
        std::size_t done = 0, short_at = 0;
        bool fell_short = false;
        while (done < size) {
            std::size_t give = std::min<std::size_t>(65535, size - done), put = 0;
            ASSERT_EQ(host::code_of(host::write_file(fd, data.data() + done, give, put)), 0);
            ASSERT_LE(put, give);
            done += put;
            if (put < give) {
                fell_short = true;
                short_at = done;
                break;
            }
        }
        int closed = fell_short ? host::code_of(host::discard_file("C:\\DST.DAT", fd))
                                : host::code_of(host::close_file(fd, true));
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
        if (limit >= size) {
            EXPECT_FALSE(fell_short);
            EXPECT_EQ(closed, 0);
            EXPECT_TRUE(tree.content("DST.DAT") == data);
            continue;
        }
        if (fell_short) {
            // The call that fell short reached at most one buffer past what the file took.
            EXPECT_LE(short_at, limit + 65535 + (128 << 10));
        } else {
            EXPECT_EQ(closed, host::kWriteFault);
        }
        EXPECT_EQ(tree.content("DST.DAT"), "the old file");
    }
    ASSERT_EQ(::sigaction(SIGXFSZ, &saved, nullptr), 0);
}

// A file read and written through one descriptor: a write after reads
// lands where the program has read to, not where the layer read ahead,
// and a read after writes finds them.
TEST_F(HostTransfer, AWriteAfterReadsLandsWhereTheProgramReadTo) {
    const std::string data = pattern(200000);
    tree.write("both.dat", data);
    host::OpenResult opened;
    ASSERT_EQ(testsupport::into(host::open_entry("C:\\BOTH.DAT", host::OpenRequest{host::Access::kReadWrite}), opened),
              0);
    std::vector<char> buffer(65535);
    std::size_t got = 0;
    for (int i = 0; i < 2; ++i) ASSERT_EQ(testsupport::into(host::read_file(opened.fd, buffer.data(), 65535), got), 0);
    std::size_t put = 0;
    ASSERT_EQ(host::code_of(host::write_file(opened.fd, "WRITTEN", 7, put)), 0);
    EXPECT_EQ(put, 7u);
    ASSERT_EQ(testsupport::into(host::read_file(opened.fd, buffer.data(), 5), got), 0);
    EXPECT_EQ(std::string(buffer.data(), got), data.substr(131077, 5));
    ASSERT_EQ(host::code_of(host::set_size_at_position(opened.fd)), 0);
    EXPECT_EQ(host::code_of(host::close_file(opened.fd, true)), 0);
    std::string now = tree.content("both.dat");
    EXPECT_EQ(now.size(), 131082u);
    EXPECT_TRUE(now == data.substr(0, 131070) + "WRITTEN" + data.substr(131077, 5));
}

}  // namespace
