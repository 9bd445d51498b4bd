// The closing count of what the walk passed over: entries that the systems
// can't have, counted once each whatever searched them, on standard error
// at the end of a run.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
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
// write, a dot file, a pair equal but for case, a directory and a file
// whose paths would pass 63 characters; and a hidden file and a system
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
                            "1 socket, 1 name DOS can't write, 1 name beginning with a dot, 2 names equal but for "
                            "case, 2 entries beyond 63 characters\n";
    for (const Args& args : {Args{"/A", "C:\\T"}, Args{"/T", "/QUIET", "C:\\T"}, Args{"/C", "C:\\T", "C:\\D"}}) {
        for (const char* threads : {"1", "4"}) {
            SCOPED_TRACE(joined(args) + "RAMIX_THREADS=" + threads);
            Result r = ramix(args, opts(threads));
            EXPECT_EQ(r.err, err);
            EXPECT_EQ(r.status, 2);  // two entries are left out for their length
        }
    }
}

// Each kind of entry left out on its own, in a folder of its own: the
// display, the total, the copy and the delete all end with the same count
// of it, and only of it. An entry inside one left out is never reached,
// so never counted (.GIT\CONFIG, the long directory's file). The copy's
// destination beyond 63 characters is the copy's alone.
TEST_P(Passed, EachKindCountedByEveryCommand) {
    const std::string d60(60, 'D');  // C:\K\ and 60 and \: a path of 66 characters
    const std::string f59(59, 'F');  // C:\K\ and 59: 64
    const std::string x50(50, 'X');  // C:\ and 50 and \: 54, which leaves 9 for what lies below
    struct Kind {
        const char* what;
        std::function<bool(const std::string& dir)> make;  // false: the host can't make it
        std::string counted;
        int status = 0;
        bool copyonly = false;
    };
    const Kind kinds[] = {
        {"links",
         [&](const std::string& d) {
             symlink(path(d + "/F.TXT"), d + "/LINKF");
             symlink(path(d), d + "/LINKD");
             return true;
         },
         "2 symbolic links"},
        {"FIFO", [&](const std::string& d) { return ::mkfifo(path(d + "/PIPE").c_str(), 0644) == 0; }, "1 FIFO"},
        {"device",
         [&](const std::string& d) {
             return ::mknod(path(d + "/NULL").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
         },
         "1 device"},
        {"socket", [&](const std::string& d) { return socketat(d + "/SOCK"); }, "1 socket"},
        {"names DOS can't write",
         [&](const std::string& d) {
             file(d + "/a?b");
             mkdir(d + "/c:d");
             return true;
         },
         "2 names DOS can't write"},
        {"names beginning with a dot",
         [&](const std::string& d) {
             file(d + "/.gitignore");
             file(d + "/.git/config");
             return true;
         },
         "2 names beginning with a dot"},
        {"names equal but for case",
         [&](const std::string& d) {
             file(d + "/Readme");
             file(d + "/README");
             return true;
         },
         "2 names equal but for case"},
        {"paths beyond 63 characters",
         [&](const std::string& d) {
             file(d + "/" + d60 + "/F.TXT");
             file(d + "/" + f59);
             return true;
         },
         "2 entries beyond 63 characters", 2},
        {"destinations beyond 63 characters",
         [&](const std::string& d) {
             file(d + "/LONGNAME.TXT");
             mkdir(d + "/LONGERNAME");
             file(d + "/LONGERNAME/A");
             return true;
         },
         "3 destinations beyond 63 characters", 2, true},
    };
    const std::string temporary = "~RM0009Q.000";  // the write path's own, never counted
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.what);
        const std::string d = "c/K";
        file(d + "/F.TXT", 3);
        file(d + "/" + temporary);
        if (k.make(d)) {
            const std::string closing = "ramix: passed over " + k.counted + "\n";
            std::vector<Args> commands = {Args{"/C", "/QUIET", "C:\\K", "C:\\" + x50}};
            if (!k.copyonly)
                commands = {Args{"/A", "C:\\K"}, Args{"/T", "/QUIET", "C:\\K"},
                            Args{"/C", "/QUIET", "C:\\K", "C:\\COPY"}, Args{"/D", "/YES", "/QUIET", "C:\\K"}};
            for (const Args& args : commands) {
                SCOPED_TRACE(joined(args));
                Result r = ramix(args, opts("1"));
                ASSERT_GE(r.err.size(), closing.size()) << r.err;
                EXPECT_EQ(r.err.substr(r.err.size() - closing.size()), closing) << r.err;
                EXPECT_EQ(r.err.find("passed over"), r.err.rfind("passed over")) << r.err;
                EXPECT_EQ(r.status, k.status) << r.err;
            }
        }
        for (const std::string& made : {d, std::string("c/COPY"), "c/" + x50}) std::filesystem::remove_all(path(made));
    }
}

// Nothing passed over, or /SILENT: no closing line. Hidden and system
// entries are the systems' own and are not counted, nor are the write
// path's temporaries.
TEST_P(Passed, NoClosingLineWhenNothingOrSilent) {
    file("c/Q/F.TXT");
    file("c/Q/HID.TXT");
    dosattrib("c/Q/HID.TXT", "0x22");
    mkdir("c/Q/HIDDIR");
    dosattrib("c/Q/HIDDIR", "0x12");
    file("c/Q/SYS.TXT");
    dosattrib("c/Q/SYS.TXT", "0x24");
    file("c/Q/~RM0009Q.000");
    file("c/L/F.TXT");
    file("c/L/.dot");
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
