// testsh: a stand-in command interpreter for the tests. It runs nothing;
// it records how it was started, so that a test can check what ramix
// handed to its interpreter.
//
//   TESTSH_LOG      file to which one record per start is appended: the
//                   environment's VERIFY ("VERIFY=ON", or "VERIFY unset"),
//                   then every argument, argv[0] first, each field ended
//                   by '\x1f', the record by '\n'
//   TESTSH_OUT      when set: "out: <last argument>" on standard output
//                   at the start, before anything else
//   TESTSH_SIGIGN   file to which the signals it was started with ignored
//                   are written, as the SigIgn line of /proc/self/status
//                   gives them (hex)
//   TESTSH_SLEEP_MS then it waits this long
//   TESTSH_HOLD     then it waits until this file exists (a minute at
//                   most), so that a test can hold it running until the
//                   program that started it has come where the test wants
//   (always)        "ran: <last argument>" on standard error at the end
//   TESTSH_STATUS   its exit status (0 when unset)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

void writeall(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string last = argc > 1 ? argv[argc - 1] : "";
    if (const char* log = std::getenv("TESTSH_LOG")) {
        const char* verify = std::getenv("VERIFY");
        std::string record = verify ? std::string("VERIFY=") + verify : "VERIFY unset";
        record += '\x1f';
        for (int i = 0; i < argc; ++i) record += std::string(argv[i]) + '\x1f';
        record += '\n';
        int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            writeall(fd, record);
            ::close(fd);
        }
    }
    if (const char* file = std::getenv("TESTSH_SIGIGN")) {
        std::FILE* status = std::fopen("/proc/self/status", "r");
        std::string mask;
        char line[256];
        while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr)
            if (std::string(line).rfind("SigIgn:", 0) == 0) mask = line + 7;
        if (status != nullptr) std::fclose(status);
        int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            writeall(fd, mask);
            ::close(fd);
        }
    }
    if (std::getenv("TESTSH_OUT") != nullptr) writeall(1, "out: " + last + "\n");
    if (const char* ms = std::getenv("TESTSH_SLEEP_MS"))
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
    if (const char* hold = std::getenv("TESTSH_HOLD")) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (::access(hold, F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    writeall(2, "ran: " + last + "\n");
    const char* status = std::getenv("TESTSH_STATUS");
    return status != nullptr ? std::atoi(status) : 0;
}
