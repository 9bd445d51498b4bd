// Files that Wine hid or made system. Wine keeps hidden and system in
// user.DOSATTRIB as hex text and never writes the archive bit, so a backup
// with /U must still take every file it hid. First with the values Wine
// writes set by hand, then, where wine64 is installed, with Wine itself.
#include <sys/xattr.h>

#include <string>
#include <vector>

#include "cli/harness.h"

namespace cli {
namespace {

using namespace std::string_literals;

// Drive C: holds the sources, drive D: the destinations.
class WineTree : public TempTree {
protected:
    void SetUp() override {
        TempTree::SetUp();
        if (HasFatalFailure()) return;
        mkdir("c");
        mkdir("d");
        if (!dosattrib("c", "0x10")) GTEST_SKIP() << "the file system refuses user extended attributes";
        ::removexattr(path("c").c_str(), "user.DOSATTRIB");
    }
    Options opts() const { return drives("CD"); }
    // The backup of C:\<src> to D:\<dst> with /U /H, by the build given.
    Result backup(const std::string& build, const std::string& src, const std::string& dst) const {
        return run(build, {"/C", "C:\\" + src, "D:\\" + dst, "/U", "/H", "/O"}, opts());
    }
};

class WineValues : public WineTree, public ::testing::WithParamInterface<std::string> {};

// Hidden, system and both, with and without a NUL behind the text: each
// has its archive bit, so the hidden file is copied and the system ones,
// which no walk visits, stay where they are. The copy clears the bit, so
// a second backup copies nothing until a file's contents change (then to
// a new folder: a hidden copy is not replaced).
TEST_P(WineValues, UpdateCopiesWhatWineHid) {
    const struct {
        const char* name;
        std::string value;
    } wine[] = {{"HID", "0x2"}, {"HIDNUL", "0x2\0"s}, {"SYS", "0x4"}, {"HIDSYS", "0x6"}};
    for (const auto& w : wine) {
        write("c/SRC/"s + w.name, w.name);
        ASSERT_TRUE(dosattrib("c/SRC/"s + w.name, w.value)) << w.name;
    }
    Result r = backup(GetParam(), "SRC", "SRC");
    EXPECT_EQ(r.out, joined({"Creating directory: D:\\SRC", "Copying C:\\SRC\\HID to D:\\SRC\\HID",
                             "Copying C:\\SRC\\HIDNUL to D:\\SRC\\HIDNUL"}));
    EXPECT_EQ(r.err, banner(GetParam()));
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(exists("d/SRC/SYS"));
    EXPECT_FALSE(exists("d/SRC/HIDSYS"));

    r = backup(GetParam(), "SRC", "SRC");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);

    write("c/SRC/HIDNUL", "changed since the backup");
    r = backup(GetParam(), "SRC", "NEW");
    EXPECT_EQ(r.out, joined({"Creating directory: D:\\NEW", "Copying C:\\SRC\\HIDNUL to D:\\NEW\\HIDNUL"}));
    EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Builds, WineValues, ::testing::ValuesIn(kBuilds), buildname);

// Wine itself, in a prefix of the test's own and without a display. Every
// call is bounded in time, and the prefix's server is ended before the
// scratch tree goes.
class RealWine : public WineTree {
protected:
    void SetUp() override {
        WineTree::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Debian's wine64 puts its loader beside its server, outside PATH.
        wine_ = hostprogram("wine64", "/usr/lib/wine");
        if (wine_.empty()) GTEST_SKIP() << "wine64 is not installed";
        server_ = hostprogram("wineserver", wine_.substr(0, wine_.rfind('/')));
        mkdir("wine");
        mkdir("home");
    }
    void TearDown() override {
        if (!server_.empty()) runexe(server_, {"-k"}, wineopts(30));
        WineTree::TearDown();
    }
    Options wineopts(int timeout) const {
        Options o;
        o.env = {{"WINEPREFIX", path("wine")},
                 {"HOME", path("home")},
                 {"WINEDEBUG", "-all"},
                 {"WINEDLLOVERRIDES", "mscoree,mshtml,winemenubuilder.exe=d"}};
        o.cwd = path("");
        o.timeout = timeout;
        return o;
    }
    // Wine's name for a file of the scratch tree: its drive Z: is the root.
    std::string winepath(const std::string& rel) const {
        std::string p = "Z:" + path(rel);
        for (char& c : p)
            if (c == '/') c = '\\';
        return p;
    }

    std::string wine_, server_;
};

// Each build backs up a folder of its own: OS2 or DOS.
std::string folderof(const std::string& build) { return build == "ramix-os2" ? "OS2" : "DOS"; }

TEST_F(RealWine, UpdateCopiesWhatWineHid) {
    std::string commands;
    for (const std::string& build : kBuilds) {
        std::string dir = "c/" + folderof(build) + "/";
        for (const char* name : {"HID", "SYS", "PLAIN"}) write(dir + name, name);
        if (!commands.empty()) commands += " & ";
        commands += "attrib +h " + winepath(dir + "HID") + " & attrib +s " + winepath(dir + "SYS");
    }
    // The first run sets the prefix up, which takes a while.
    Result w = runexe(wine_, {"cmd", "/c", commands}, wineopts(240));
    char value[64];
    if (::getxattr(path("c/OS2/HID").c_str(), "user.DOSATTRIB", value, sizeof value) < 0)
        GTEST_SKIP() << "wine64 hid nothing here (status " << w.status << "): " << w.out << w.err;

    for (const std::string& build : kBuilds) {
        SCOPED_TRACE(build);
        std::string src = "C:\\" + folderof(build) + "\\", dst = "D:\\" + folderof(build);
        Result r = backup(build, folderof(build), folderof(build));
        EXPECT_EQ(r.out, joined({"Creating directory: " + dst, "Copying " + src + "HID to " + dst + "\\HID",
                                 "Copying " + src + "PLAIN to " + dst + "\\PLAIN"}));
        EXPECT_EQ(r.status, 0);
        EXPECT_FALSE(exists("d/" + folderof(build) + "/SYS"));
        EXPECT_EQ(backup(build, folderof(build), folderof(build)).out, "");
    }
}

}  // namespace
}  // namespace cli
