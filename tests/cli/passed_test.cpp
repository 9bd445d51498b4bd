// The closing count of what the walk passed over: entries that the systems
// can't have, counted once each whatever searched them, on standard error
// at the end of a run.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cli/harness.h"

namespace cli {
namespace {

class Passed : public BuildTree {
protected:
    Options opts(const char* threads) const {
        Options o = drives("C");
        o.env.emplace_back("RAMIX_THREADS", threads);
        return o;
    }
    // A socket bound at rel and left there; false where the host refuses.
    bool socketat(const std::string& rel) const {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string host = path(rel);
        if (host.size() >= sizeof address.sun_path) return false;
        std::memcpy(address.sun_path, host.c_str(), host.size() + 1);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0) return false;
        bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return bound;
    }
};

// C:\T holds three links (to a file, to a directory, to nothing), a FIFO,
// a socket, a device where the host lets one be made, a name DOS can't
// write, a pair equal but for case, a directory and a file whose paths
// would pass 63 characters; and a hidden file, a system file and a dot
// file, which are no such entries. Every command that walks the files
// counts the same, read ahead or not; the build and the walk both search
// each directory, and the copy tests each destination too.
TEST_P(Passed, ClosingCountOfEveryKind) {
    file("c/T/F.TXT", 4);
    mkdir("c/T/SUB");
    symlink(path("c/T/F.TXT"), "c/T/LINKF");
    symlink(path("c/T/SUB"), "c/T/SUB/LINKD");
    symlink(path("c/T/GONE"), "c/T/SUB/DANGLING");
    ASSERT_EQ(::mkfifo(path("c/T/SUB/PIPE").c_str(), 0644), 0);
    ASSERT_TRUE(socketat("c/T/SOCK"));
    bool device = ::mknod(path("c/T/NULL").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
    file("c/T/a:b");
    file("c/T/same.txt");
    file("c/T/SAME.TXT");
    const std::string d60(60, 'D');  // C:\T\ and 60: a path of 66 characters
    const std::string f55(55, 'F');  // C:\T\SUB\ and 55: 64
    mkdir("c/T/" + d60);
    file("c/T/SUB/" + f55);
    file("c/T/HID.TXT");
    dosattrib("c/T/HID.TXT", "0x22");
    file("c/T/SYS.TXT");
    dosattrib("c/T/SYS.TXT", "0x24");
    file("c/T/.dot");

    const std::string leftout = "ramix: left out, path longer than 63 characters: ";
    const std::string err = banner(build()) + leftout + "C:\\T\\" + d60 + "\\\n" + leftout + "C:\\T\\SUB\\" + f55 +
                            "\n" + "ramix: passed over 3 symbolic links, 1 FIFO, " + (device ? "1 device, " : "") +
                            "1 socket, 1 name DOS can't write, 2 names equal but for case, 2 entries beyond 63 "
                            "characters\n";
    for (const Args& args : {Args{"/A", "C:\\T"}, Args{"/T", "/QUIET", "C:\\T"}, Args{"/C", "C:\\T", "C:\\D"}}) {
        for (const char* threads : {"1", "4"}) {
            SCOPED_TRACE(joined(args) + "RAMIX_THREADS=" + threads);
            Result r = ramix(args, opts(threads));
            EXPECT_EQ(r.err, err);
            EXPECT_EQ(r.status, 2);  // two entries are left out for their length
        }
    }
}

// Nothing passed over, or /SILENT: no closing line. Hidden, system and dot
// entries are the systems' own and are not counted.
TEST_P(Passed, NoClosingLineWhenNothingOrSilent) {
    file("c/Q/F.TXT");
    file("c/Q/HID.TXT");
    dosattrib("c/Q/HID.TXT", "0x22");
    mkdir("c/Q/HIDDIR");
    dosattrib("c/Q/HIDDIR", "0x12");
    file("c/Q/SYS.TXT");
    dosattrib("c/Q/SYS.TXT", "0x24");
    file("c/Q/.dot");
    file("c/L/F.TXT");
    symlink(path("c/L/F.TXT"), "c/L/LINK");
    ASSERT_EQ(::mkfifo(path("c/L/PIPE").c_str(), 0644), 0);
    for (const Args& args : {Args{"/A", "C:\\Q"}, Args{"/A", "/H", "C:\\Q"}, Args{"/A", "/SILENT", "C:\\L"},
                             Args{"/T", "/SILENT", "C:\\L"}}) {
        SCOPED_TRACE(joined(args));
        Result r = ramix(args, opts("1"));
        EXPECT_EQ(r.err, banner(build()));
        EXPECT_EQ(r.status, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, Passed, ::testing::ValuesIn(kBuilds), buildname);

}  // namespace
}  // namespace cli
