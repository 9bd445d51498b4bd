// Samba as a real peer. Each test starts its own smbd on a free loopback
// port, over a share in its scratch tree, with every file Samba keeps
// inside that tree too: attributes set through smbclient must show in
// both builds' listings, and values the codec writes must read back in
// Samba as set. Where smbd isn't installed or won't run here, the tests
// say so and skip.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cli/harness.h"
#include "platform/host/volume/dosattrib.h"

namespace cli {
namespace {

using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

// The sbin folders an ordinary user's PATH often leaves out.
const char* const kSbin = "/usr/sbin:/sbin:/usr/local/sbin";

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// A loopback port nobody listens on just now.
int freeport() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

bool answers(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr = loopback(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// What smbclient's allinfo says of one file.
struct Info {
    std::string created;  // the create_time line's value
    std::string letters;  // the attribute letters, sorted
    unsigned word = 0;    // the attribute word
};

// Parses the blocks of allinfo output, one per file, each starting with
// "altname: NAME".
std::map<std::string, Info> allinfo(const std::string& out) {
    std::map<std::string, Info> files;
    Info* at = nullptr;
    for (const std::string& line : lines(out)) {
        auto value = [&](const char* label) {
            std::size_t n = std::strlen(label);
            if (line.compare(0, n, label) != 0) return std::string();
            std::size_t start = line.find_first_not_of(' ', n);
            return start == std::string::npos ? std::string() : line.substr(start);
        };
        if (std::string name = value("altname:"); !name.empty()) at = &files[name];
        if (at == nullptr) continue;
        if (std::string v = value("create_time:"); !v.empty()) at->created = v;
        if (std::string v = value("attributes:"); !v.empty()) {
            // "HA (22)"; with no bits only "(80)" ("normal").
            std::size_t open = v.rfind('(');
            at->letters = v.substr(0, v.find_first_of(" (", 0));
            std::sort(at->letters.begin(), at->letters.end());
            if (open != std::string::npos)
                at->word = static_cast<unsigned>(std::strtoul(v.c_str() + open + 1, nullptr, 16));
        }
    }
    return files;
}

class SambaShare : public TempTree {
protected:
    void SetUp() override {
        TempTree::SetUp();
        if (HasFatalFailure()) return;
        startsmbd();
    }
    void TearDown() override {
        stopsmbd();
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        TempTree::TearDown();
    }

    void startsmbd();
    void stopsmbd();
    std::string logtail() const;

    // Runs smbclient's commands on the share as the guest; a command that
    // fails fails the test. Returns what smbclient wrote.
    std::string smbclient(const std::string& commands) {
        std::vector<std::string> args{"//127.0.0.1/share", "-p", std::to_string(port_), "-N", "-s", conf_,
                                      "-c", commands};
        Result r = runexe(client_, args, {{}, path(""), "", 10});
        EXPECT_EQ(r.status, 0) << commands << "\n" << r.out << r.err;
        EXPECT_EQ((r.out + r.err).find("NT_STATUS_"), std::string::npos) << commands << "\n" << r.out << r.err;
        return r.out;
    }

    std::string getdosattrib(const std::string& rel) const {
        char value[256];
        ssize_t n = ::getxattr(path(rel).c_str(), "user.DOSATTRIB", value, sizeof value);
        return n < 0 ? std::string() : std::string(value, static_cast<std::size_t>(n));
    }

    // A file of the share that a guest may change: without root, Samba
    // grants the guest only what the permissions grant everyone.
    void sharefile(const std::string& name) {
        file("share/" + name);
        chmod("share/" + name, 0666);
    }

    Options opts() const { return {{{"RAMIX_DRIVES", "S=" + path("share")}}, path(""), ""}; }

    pid_t smbd_ = -1;
    int port_ = 0;
    std::string client_, conf_;
};

void SambaShare::startsmbd() {
    std::string smbd = hostprogram("smbd", kSbin);
    client_ = hostprogram("smbclient", kSbin);
    if (smbd.empty() || client_.empty()) GTEST_SKIP() << "smbd or smbclient is not installed";
    const passwd* user = ::getpwuid(::geteuid());
    if (user == nullptr) GTEST_SKIP() << "this user has no name for Samba's guest account";
    mkdir("share");
    chmod("share", 0777);
    if (!dosattrib("share", "0x0")) GTEST_SKIP() << "no user extended attributes on this file system";
    ::removexattr(path("share").c_str(), "user.DOSATTRIB");
    for (const char* dir : {"private", "lock", "state", "cache", "pid", "ncalrpc", "log"}) mkdir("samba/"s + dir);
    port_ = freeport();
    if (port_ == 0) GTEST_SKIP() << "no free loopback port";

    // The guest is this user, so that smbd needs no privilege to act for it.
    std::string d = path("samba");
    conf_ = d + "/smb.conf";
    std::ofstream(conf_) << "[global]\n"
                         << "server role = standalone server\n"
                         << "private dir = " << d << "/private\n"
                         << "passdb backend = tdbsam:" << d << "/private/passdb.tdb\n"
                         << "lock directory = " << d << "/lock\n"
                         << "state directory = " << d << "/state\n"
                         << "cache directory = " << d << "/cache\n"
                         << "pid directory = " << d << "/pid\n"
                         << "ncalrpc dir = " << d << "/ncalrpc\n"
                         << "log file = " << d << "/log/log.%m\n"
                         << "smb ports = " << port_ << "\n"
                         << "interfaces = lo\n"
                         << "bind interfaces only = yes\n"
                         << "disable netbios = yes\n"
                         << "map to guest = bad user\n"
                         << "guest account = " << user->pw_name << "\n"
                         << "idmap config * : range = 3000-7999\n"
                         << "load printers = no\n"
                         << "printing = bsd\n"
                         << "printcap name = /dev/null\n"
                         << "disable spoolss = yes\n"
                         << "[share]\n"
                         << "path = " << path("share") << "\n"
                         << "read only = no\n"
                         << "guest ok = yes\n"
                         << "guest only = yes\n"
                         << "force user = " << user->pw_name << "\n"
                         << "force directory mode = 0777\n"
                         << "store dos attributes = yes\n"
                         << "map archive = no\n";

    // smbd's helpers outlive it for a moment when it stops; as their
    // subreaper this process can wait for them too.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::string log = d + "/log/smbd.out";
    std::vector<std::string> args{smbd, "--foreground", "--no-process-group", "--debug-stdout", "-d1", "-s", conf_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        GTEST_SKIP() << "fork: " << std::strerror(errno);
    }
    if (pid == 0) {
        // Its own process group, so that stopping it reaches every helper.
        ::setpgid(0, 0);
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    smbd_ = pid;

    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!answers(port_)) {
        int status = 0;
        if (::waitpid(smbd_, &status, WNOHANG) == smbd_) {
            stopsmbd();  // its helpers may still be there
            GTEST_SKIP() << "smbd did not start ("
                         << (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                               : "signal " + std::to_string(WTERMSIG(status)))
                         << "):\n" << logtail();
        }
        if (Clock::now() > deadline) {
            stopsmbd();
            GTEST_SKIP() << "smbd did not answer on port " << port_ << " within 5 s:\n" << logtail();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Stops smbd and every process of its group, waiting a few seconds at
// most before killing them outright.
void SambaShare::stopsmbd() {
    pid_t group = smbd_;
    smbd_ = -1;
    if (group == -1) return;
    for (int sig : {SIGTERM, SIGKILL}) {
        if (::kill(-group, sig) != 0 && errno == ESRCH) break;
        auto deadline = Clock::now() + std::chrono::seconds(3);
        pid_t got = 0;
        while ((got = ::waitpid(-group, nullptr, WNOHANG)) >= 0 && Clock::now() < deadline)
            if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (got < 0 && errno == ECHILD) break;
    }
    EXPECT_NE(::kill(-group, 0), 0) << "smbd's processes outlived it";
}

std::string SambaShare::logtail() const {
    std::string text = content("samba/log/smbd.out");
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

// A line of the listing for each entry, in no particular order.
std::vector<std::string> sorted(const std::string& out) {
    std::vector<std::string> ls = lines(out);
    std::sort(ls.begin(), ls.end());
    return ls;
}

TEST_F(SambaShare, BothBuildsSeeWhatSambaSet) {
    for (const char* name : {"HID.TXT", "SYS.TXT", "PLAIN.TXT"}) sharefile(name);
    smbclient("setmode HID.TXT +h; setmode SYS.TXT +s; mkdir HDIR; setmode HDIR +h");

    // What Samba wrote is its binary form: empty text, the version twice.
    for (const auto& [name, bits] : {std::pair{"HID.TXT", 0x02}, {"SYS.TXT", 0x04}, {"HDIR", 0x12}}) {
        std::string value = getdosattrib("share/"s + name);
        ASSERT_GE(value.size(), 8u) << name;
        EXPECT_EQ(value[0], '\0') << name;
        EXPECT_EQ(value.substr(2, 2), value.substr(4, 2)) << name;
        EXPECT_EQ(host::read_dos_attrib(value.data(), value.size()).bits, bits) << name;
    }

    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> out;  // sorted
    } cases[] = {
        {{"/A", "S:\\"}, {"S:\\PLAIN.TXT"}},
        {{"/A", "/H", "S:\\"}, {"S:\\HID.TXT", "S:\\PLAIN.TXT"}},
        {{"/DIR", "S:\\"}, {"S:\\\t<DIR>"}},
        {{"/H", "/DIR", "S:\\"}, {"S:\\\t<DIR>", "S:\\HDIR\t<DIR>"}},
    };
    for (const std::string& build : kBuilds)
        for (const Case& c : cases) {
            Result r = run(build, c.args, opts());
            EXPECT_EQ(r.status, 0) << build << " " << c.args[0] << "\n" << r.err;
            EXPECT_EQ(sorted(r.out), c.out) << build << " " << ::testing::PrintToString(c.args);
        }
}

// Values written by the codec, then read by Samba. Read-only is in the
// value although every file here is writable: Samba takes it from there.
TEST_F(SambaShare, SambaReadsWhatTheCodecWrote) {
    enum : unsigned { R = 0x01, H = 0x02, S = 0x04, A = 0x20 };
    // Hex text, then Samba's version 5 record with a creation time of
    // 2001-02-03 04:05:06 UTC: the text grows and the record must move.
    const std::string texted = "0x2\0"s + "\5\0\5\0"s + "\x11\0\0\0\x02\0\0\0"s + "\x00\x05\xb5\x7d\x96\x8d\xc0\x01"s;
    struct Case {
        const char* name;
        bool samba_first;  // the old value is the one Samba writes for +h
        std::string old;
        unsigned bits;
        std::string letters;  // sorted
        unsigned word;
    } cases[] = {
        {"NEW.TXT", false, "", H | A, "AH", 0x22},
        {"RO.TXT", false, "", R | S | A, "ARS", 0x25},
        {"KEPT.TXT", true, "", S | A, "AS", 0x24},
        {"TEXT.TXT", false, texted, H | A, "AH", 0x22},
    };
    std::string before;
    for (const Case& c : cases) {
        sharefile(c.name);
        if (!c.old.empty()) {
            ASSERT_TRUE(dosattrib("share/"s + c.name, c.old)) << c.name;
        }
        if (c.samba_first) before += "setmode "s + c.name + " +h; allinfo " + c.name + "; ";
    }
    std::map<std::string, Info> was = allinfo(smbclient(before));

    std::string after;
    for (const Case& c : cases) {
        std::string old = getdosattrib("share/"s + c.name);
        ASSERT_TRUE(dosattrib("share/"s + c.name, host::encode_dos_attrib(old, !old.empty(), c.bits))) << c.name;
        after += "allinfo "s + c.name + "; ";
    }
    std::map<std::string, Info> now = allinfo(smbclient(after));
    for (const Case& c : cases) {
        EXPECT_EQ(now[c.name].letters, c.letters) << c.name;
        EXPECT_EQ(now[c.name].word, c.word) << c.name;
    }
    // Samba's creation times are still there, where they were and moved.
    ASSERT_FALSE(was["KEPT.TXT"].created.empty());
    EXPECT_EQ(now["KEPT.TXT"].created, was["KEPT.TXT"].created);
    EXPECT_EQ(now["TEXT.TXT"].created, "Sat Feb  3 04:05:06 2001 UTC");
}

}  // namespace
}  // namespace cli
