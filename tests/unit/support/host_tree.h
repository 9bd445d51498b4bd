// Test support for the stand-ins: a real temporary tree, extended
// attributes set with setxattr(2), and a fixture that maps drives onto the
// tree and puts the process and its environment back afterwards.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/host/lookup/drives.h"
#include "unit/support/host_reset.h"
#include "platform/host/searches/readahead.h"
#include "platform/host/core/stamps.h"
#include "unit/support/test_data.h"

namespace testsupport {

// What the file at a host path holds; "" when it can't be read.
inline std::string content_of(const std::string& host_path) {
    std::ifstream in(host_path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Whether anything, a link included, stands at a host path.
inline bool present(const std::string& host_path) {
    struct stat st {};
    return ::lstat(host_path.c_str(), &st) == 0;
}

// A directory under TMPDIR (or /tmp), removed with everything in it.
class TempTree {
public:
    TempTree() {
        const char* base = std::getenv("TMPDIR");
        std::string templ = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") +
                            "/ramix-unit-XXXXXX";
        std::vector<char> buffer(templ.begin(), templ.end());
        buffer.push_back('\0');
        if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        char* real = ::realpath(buffer.data(), nullptr);
        root_ = real != nullptr ? real : buffer.data();
        std::free(real);
    }
    ~TempTree() {
        std::error_code ec;
        // Read-only directories would stop an unprivileged removal.
        for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec))
                ::chmod(it->path().c_str(), 0700);
        }
        ::chmod(root_.c_str(), 0700);
        std::filesystem::remove_all(root_, ec);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::string& root() const { return root_; }
    std::string path(std::string_view rel) const {
        return rel.empty() ? root_ : root_ + "/" + std::string(rel);
    }

    void mkdir(std::string_view rel, mode_t mode = 0755) const {
        std::filesystem::create_directories(path(rel));
        ::chmod(path(rel).c_str(), mode);
    }
    // Writes a file, making the directories it needs.
    void write(std::string_view rel, std::string_view content = "", mode_t mode = 0644) const {
        std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
        std::ofstream(path(rel), std::ios::binary | std::ios::trunc) << content;
        ::chmod(path(rel).c_str(), mode);
    }
    void symlink(std::string_view target, std::string_view rel) const {
        ASSERT_EQ(::symlink(std::string(target).c_str(), path(rel).c_str()), 0) << rel;
    }
    void fifo(std::string_view rel) const { ASSERT_EQ(::mkfifo(path(rel).c_str(), 0644), 0) << rel; }
    void socket(std::string_view rel) const {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string p = path(rel);
        ASSERT_LT(p.size(), sizeof addr.sun_path) << "socket path too long";
        std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    void set_mtime(std::string_view rel, std::time_t t) const {
        timespec times[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path(rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << rel;
    }
    std::string content(std::string_view rel) const { return content_of(path(rel)); }
    bool exists(std::string_view rel) const { return present(path(rel)); }
    mode_t mode(std::string_view rel) const {
        struct stat st {};
        ::lstat(path(rel).c_str(), &st);
        return st.st_mode & 07777;
    }

    // Sets user.DOSATTRIB to the bytes given (NULs included). False when the
    // file system refuses extended attributes.
    bool set_dosattrib(std::string_view rel, std::string_view value) const {
        return ::lsetxattr(path(rel).c_str(), "user.DOSATTRIB", value.data(), value.size(), 0) == 0;
    }
    std::optional<std::string> dosattrib(std::string_view rel) const {
        char buffer[64];
        ssize_t n = ::lgetxattr(path(rel).c_str(), "user.DOSATTRIB", buffer, sizeof buffer);
        if (n < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(n));
    }
    // Whether files of this tree can carry user extended attributes.
    bool xattrs_supported() const {
        std::string probe = path(".xattr-probe");
        std::ofstream(probe).put('x');
        bool ok = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
        ::unlink(probe.c_str());
        return ok;
    }

private:
    std::string root_;
};

// The entries the file-open tables of both systems work on: plain,
// read-only and hidden files, a directory and a link. False when the file
// system keeps no extended attributes (the file is then not hidden).
inline bool write_open_cases(const TempTree& tree) {
    bool xattrs = tree.xattrs_supported();
    tree.write("file.txt", "old");
    tree.write("repl.txt", "old");
    tree.write("ro.txt", "keep", 0444);
    tree.write("hidden.txt", "keep");
    if (xattrs) {
        EXPECT_TRUE(tree.set_dosattrib("hidden.txt", "0x22"));
    }
    tree.mkdir("Dir");
    tree.symlink(tree.path("file.txt"), "link");
    return xattrs;
}

// What a case of those tables left at host: content when given, else
// nothing, unless it is the directory, which stays.
inline void expect_left(const TempTree& tree, const char* host, const char* content) {
    if (content != nullptr) {
        EXPECT_EQ(tree.content(host), content);
    } else if (std::strcmp(host, "Dir") != 0) {
        EXPECT_FALSE(tree.exists(host));
    }
}


// Drives over a temporary tree. Every test starts from a fresh host state
// with TZ=UTC and VERIFY unset, outside any drive; the working directory,
// the environment and the host state are put back afterwards.
class DriveTest : public ::testing::Test {
protected:
    void SetUp() override {
        char buffer[PATH_MAX];
        if (::getcwd(buffer, sizeof buffer) != nullptr) saved_cwd_ = buffer;
        for (const char* name : {"RAMIX_DRIVES", "TZ", "VERIFY"}) {
            const char* value = std::getenv(name);
            saved_env_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        set_env("TZ", "UTC");
        set_env("VERIFY", nullptr);
        ASSERT_EQ(::chdir("/"), 0);
        host::reset_for_tests();
    }
    void TearDown() override {
        if (!saved_cwd_.empty()) {
            EXPECT_EQ(::chdir(saved_cwd_.c_str()), 0);
        }
        for (const auto& [name, value] : saved_env_) set_env(name.c_str(), value ? value->c_str() : nullptr);
        host::reset_for_tests();
        // The read-ahead's workers end with the test that started them: a
        // later test that forks (a death test) would otherwise leave its
        // child state for threads the child doesn't have.
        host::stop_read_ahead();
    }

    static void set_env(const char* name, const char* value) {
        if (value != nullptr) ::setenv(name, value, 1);
        else ::unsetenv(name);
        if (std::strcmp(name, "TZ") == 0) {
            ::tzset();
            host::forget_local_times();
        }
    }

    // Maps drives ("C=" + tree root and so on) and starts the host state afresh.
    void map(const std::string& drives) {
        set_env("RAMIX_DRIVES", drives.c_str());
        host::reset_for_tests();
    }
    // The usual set-up: drive C is the tree, at its root.
    void map_c() { map("C=" + tree.root()); }

    // The host's working directory.
    static std::string host_cwd() {
        char buffer[PATH_MAX];
        return ::getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
    }

    TempTree tree;

private:
    std::string saved_cwd_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

}  // namespace testsupport
