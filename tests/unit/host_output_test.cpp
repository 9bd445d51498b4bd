// The guarded output stream of the host layer: interrupted and partial
// writes lose nothing, a failure is kept with its reason and ends the
// writes, and buffering follows the rules of stdout.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/host/process/output.h"
#include "platform/host/process/system.h"
#include "unit/support/proc_watch.h"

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
        host::OrErrno<std::FILE*> stream = host::open_guarded_output(state_);
        ASSERT_TRUE(stream.ok());
        stream_ = *stream;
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
    // Waits until the thread whose /proc folder is dir waits in a write to
    // the pipe over descriptor fd, which then takes nothing more.
    void waitinwrite(const std::string& dir, int fd) const {
        EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::waits_on_pipe(dir, fd, fds_[0]); }))
            << "the writer did not come to wait on the pipe";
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
// stream waits on a full pipe, breaks off its wait again and again, twice
// each time the reader makes a little room, without ending the run: the
// stream's own handlers are not installed.
TEST_F(GuardedOutput, InterruptedWritesLoseNothing) {
    struct sigaction action {}, old {};
    action.sa_handler = nothing;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);
    bool wrote = false;
    const int write_end = fds_[1];  // the writer closes it and clears fds_[1]
    std::atomic<int> writer_id{0};
    std::thread writer([&] {
        writer_id = static_cast<int>(::gettid());
        wrote = writeall();
        ::close(fds_[1]);
        fds_[1] = -1;
    });
    ASSERT_TRUE(testsupport::wait_until([&] { return writer_id != 0; }));
    const std::string dir = testsupport::proc_dir(static_cast<int>(::getpid()), writer_id);
    std::string got;
    for (int i = 0; i < 8; ++i) {
        for (int k = 0; k < 2; ++k) {
            waitinwrite(dir, write_end);
            ::pthread_kill(writer.native_handle(), SIGUSR1);
            EXPECT_TRUE(testsupport::wait_until([&] { return !testsupport::signal_pending(dir, SIGUSR1); }))
                << "the writer did not take the signal";
        }
        // A little room each time, less than one of the stream's writes.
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
    // The pipe is read once the writer waits for room.
    const std::string writer = testsupport::proc_dir(static_cast<int>(::getpid()), static_cast<int>(::gettid()));
    std::thread reader([&] {
        EXPECT_TRUE(testsupport::wait_until(
            [&] { return testsupport::waits_in_poll(writer) != testsupport::Waits::no && queued() > 0; }))
            << "the writer did not wait for room";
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
    host::OrErrno<std::FILE*> opened = host::open_guarded_output(errors, host::Buffering::kNone);
    ASSERT_TRUE(opened.ok());
    std::FILE* unbuffered = *opened;
    EXPECT_GE(std::fputs("part", unbuffered), 0);
    EXPECT_EQ(queued(), 9);
    std::fclose(unbuffered);

    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) GTEST_SKIP() << "no terminal to test on";
    int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    host::OutputState tty;
    tty.fd = slave;
    host::OrErrno<std::FILE*> opened_tty = host::open_guarded_output(tty);
    ASSERT_TRUE(opened_tty.ok());
    std::FILE* stream = *opened_tty;
    EXPECT_GE(std::fputs("part", stream), 0);
    EXPECT_GE(std::fputs(" whole\n", stream), 0);
    // What the line's end sent, as it reaches the other side.
    std::string seen;
    ASSERT_EQ(::fcntl(master, F_SETFL, O_NONBLOCK), 0);
    testsupport::wait_until(
        [&] {
            char buf[64];
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
            return seen.find('\n') != std::string::npos;
        },
        10s);
    EXPECT_EQ(seen.substr(0, 10), "part whole");
    std::fclose(stream);
    ::close(slave);
    ::close(master);
}

void say_first() { (void)!::write(STDERR_FILENO, "first hook\n", 11); }
void say_second() { (void)!::write(STDERR_FILENO, "second hook\n", 12); }

// A signal that ends the run, sent while a guarded stream waits on a pipe
// nobody reads, ends the process from that wait: the hooks in the order of
// registration, then the line set, then status 1; the stream's data that
// the pipe didn't take is not waited for.
TEST(AbruptEnd, HooksThenTheLineThenStatusOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            host::install_end_handler(nothing);
            host::on_abrupt_end(say_first);
            host::on_abrupt_end(say_second);
            host::set_abrupt_end_message("ended\n");
            int fds[2];
            if (::pipe(fds) != 0) ::_exit(3);
            host::OutputState state;
            state.fd = fds[1];
            std::FILE* stream = *host::open_guarded_output(state);
            const std::string writer = testsupport::proc_dir(static_cast<int>(::getpid()), static_cast<int>(::gettid()));
            std::thread([&] {
                sigset_t term;
                sigemptyset(&term);
                sigaddset(&term, SIGTERM);
                ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
                testsupport::wait_until([&] { return testsupport::waits_on_pipe(writer, fds[1], fds[0]); });
                ::kill(::getpid(), SIGTERM);
            }).detach();
            const std::string data(300000, 'x');
            std::fwrite(data.data(), 1, data.size(), stream);
            std::fflush(stream);
            ::_exit(2);  // the writes went on: not ended
        },
        ::testing::ExitedWithCode(1), "first hook\nsecond hook\nended\n");
}

}  // namespace
