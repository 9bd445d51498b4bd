// The guarded output stream of the host layer: interrupted and partial
// writes lose nothing, a failure is kept with its reason and ends the
// writes, and buffering follows the rules of stdout.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/host/output.h"

namespace {

using namespace std::chrono_literals;

void nothing(int) {}

// A pipe, a guarded stream over its write end, and what the test expects
// to read from it.
class GuardedOutput : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::pipe(fds_), 0);
        state_.fd = fds_[1];
        stream_ = host::open_guarded_output(state_);
        ASSERT_NE(stream_, nullptr);
        for (int i = 0; data_.size() < 300000; ++i) data_ += "line " + std::to_string(i) + "\n";
    }
    void TearDown() override {
        if (stream_ != nullptr) std::fclose(stream_);  // the descriptor stays open
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    int queued() const {
        int n = 0;
        ::ioctl(fds_[0], FIONREAD, &n);
        return n;
    }
    // Waits until the pipe has stopped filling: the writer waits on it.
    void waitstill() const {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        int last = -1;
        for (int still = 0; still < 20 && std::chrono::steady_clock::now() < deadline; ++still) {
            int now = queued();
            if (now != last || now == 0) still = 0;
            last = now;
            std::this_thread::sleep_for(1ms);
        }
    }
    // Everything the pipe holds until the write end is closed.
    std::string readall() const {
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds_[0], buf, sizeof buf)) != 0)
            if (n > 0) got.append(buf, static_cast<std::size_t>(n));
            else if (errno != EINTR) break;
        return got;
    }
    // Writes data_ and flushes it; true when the stream says it went out.
    bool writeall() { return std::fwrite(data_.data(), 1, data_.size(), stream_) == data_.size() && std::fflush(stream_) == 0; }

    int fds_[2] = {-1, -1};
    host::OutputState state_;
    std::FILE* stream_ = nullptr;
    std::string data_;
};

// A signal whose handler doesn't restart system calls, sent while the
// stream waits on a full pipe, breaks off its write again and again: with
// part of its data written and with none.
TEST_F(GuardedOutput, InterruptedWritesLoseNothing) {
    struct sigaction action {}, old {};
    action.sa_handler = nothing;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);
    bool wrote = false;
    std::thread writer([&] {
        wrote = writeall();
        ::close(fds_[1]);
        fds_[1] = -1;
    });
    std::string got;
    for (int i = 0; i < 8; ++i) {
        // The first signal ends a write that has written part of its
        // data; the second one that which follows, before it has any.
        for (int k = 0; k < 2; ++k) {
            waitstill();
            ::pthread_kill(writer.native_handle(), SIGUSR1);
            std::this_thread::sleep_for(10ms);
        }
        // A little room each time: a large write then ends part way.
        char buf[5000];
        ssize_t n = ::read(fds_[0], buf, sizeof buf);
        EXPECT_GT(n, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    got += readall();
    writer.join();
    ::sigaction(SIGUSR1, &old, nullptr);
    EXPECT_TRUE(wrote);
    EXPECT_EQ(state_.error, 0);
    EXPECT_EQ(got.size(), data_.size());
    EXPECT_TRUE(got == data_);
}

// A non-blocking descriptor that is full is waited on, not given up.
TEST_F(GuardedOutput, FullNonBlockingDescriptorIsWaitedOn) {
    ASSERT_EQ(::fcntl(fds_[1], F_SETFL, O_NONBLOCK), 0);
    std::string got;
    std::thread reader([&] {
        std::this_thread::sleep_for(100ms);
        got = readall();
    });
    EXPECT_TRUE(writeall());
    ::close(fds_[1]);
    fds_[1] = -1;
    reader.join();
    EXPECT_EQ(state_.error, 0);
    EXPECT_TRUE(got == data_);
}

// A failed write keeps its reason, and the stream writes nothing after
// it, even where the descriptor would take it again.
TEST_F(GuardedOutput, FailureIsKeptAndEndsTheWrites) {
    int full = ::open("/dev/full", O_WRONLY);
    if (full < 0) GTEST_SKIP() << "no /dev/full";
    int saved = ::dup(fds_[1]);
    ASSERT_GE(::dup2(full, fds_[1]), 0);
    ::close(full);
    EXPECT_FALSE(writeall());
    EXPECT_EQ(state_.error, ENOSPC);
    EXPECT_TRUE(std::ferror(stream_));

    ASSERT_GE(::dup2(saved, fds_[1]), 0);
    ::close(saved);
    std::clearerr(stream_);
    EXPECT_GE(std::fputs("more\n", stream_), 0);  // buffered
    EXPECT_NE(std::fflush(stream_), 0);
    EXPECT_EQ(state_.error, ENOSPC);
    EXPECT_EQ(queued(), 0);
}

// Where the pipe signal is ignored, a reader that went away is EPIPE.
TEST_F(GuardedOutput, ClosedReaderIsBrokenPipe) {
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
    ::close(fds_[0]);
    fds_[0] = -1;
    EXPECT_FALSE(writeall());
    ::sigaction(SIGPIPE, &old, nullptr);
    EXPECT_EQ(state_.error, EPIPE);
}

// Over a pipe the stream is fully buffered, on a terminal line by line;
// the one that stands for stderr not at all.
TEST_F(GuardedOutput, BufferedAsStdoutIs) {
    EXPECT_GE(std::fputs("line\n", stream_), 0);
    EXPECT_EQ(queued(), 0);
    EXPECT_EQ(std::fflush(stream_), 0);
    EXPECT_EQ(queued(), 5);

    host::OutputState errors;
    errors.fd = fds_[1];
    std::FILE* unbuffered = host::open_guarded_output(errors, host::Buffering::kNone);
    ASSERT_NE(unbuffered, nullptr);
    EXPECT_GE(std::fputs("part", unbuffered), 0);
    EXPECT_EQ(queued(), 9);
    std::fclose(unbuffered);

    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) GTEST_SKIP() << "no terminal to test on";
    int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    host::OutputState tty;
    tty.fd = slave;
    std::FILE* stream = host::open_guarded_output(tty);
    ASSERT_NE(stream, nullptr);
    EXPECT_GE(std::fputs("part", stream), 0);
    EXPECT_GE(std::fputs(" whole\n", stream), 0);
    std::this_thread::sleep_for(50ms);
    char buf[64] = {};
    ASSERT_EQ(::fcntl(master, F_SETFL, O_NONBLOCK), 0);
    ssize_t n = ::read(master, buf, sizeof buf - 1);
    EXPECT_GT(n, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0).substr(0, 10), "part whole");
    std::fclose(stream);
    ::close(slave);
    ::close(master);
}

}  // namespace
