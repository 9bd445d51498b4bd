// How each command's run ends, by its exit status: 0 when it did all it
// was asked, 1 when it ended early, 2 when it went to the end but left
// something undone. What the switches or the user's answers pass over is
// not left undone.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cli/harness.h"

namespace cli {
namespace {

// Eight directories of eight letters: below them, any file's path is
// longer than the 63 characters a path may have.
const std::string kDeep = "AAAAAAAA/BBBBBBBB/CCCCCCCC/DDDDDDDD/EEEEEEEE/FFFFFFFF/GGGGGGGG/HHHHHHHH";
// A destination folder that fits, but in which no file of eight and three
// letters does.
const std::string kDeepDest = "DST/AAAAAAAA/BBBBBBBB/CCCCCCCC/DDDDDDDD/EEEEEEEE/FFFFFF";

std::string dospath(const std::string& drive, std::string rel) {
    for (char& c : rel)
        if (c == '/') c = '\\';
    return drive + ":\\" + rel;
}

// The cases set up their trees through the fixture, so its helpers are
// public.
class Status : public BuildTree {
public:
    enum class Needs { nothing, attributes, anotheruser };

    struct Case {
        const char* name;
        std::function<void(Status&)> setup;
        Args args;
        std::string input;
        Needs needs;
        int status;
    };

    Options opts() const { return drives("CD"); }

    // C:\T holds a file and a subdirectory with another.
    using TempTree::chmod;
    using TempTree::symlink;
    using TempTree::file;
    using TempTree::mkdir;

    void maketree() {
        file("c/T/A.TXT", 10);
        file("c/T/SUB/B.TXT", 20);
        mkdir("d");
    }

    // C:\T\LOCKED can't be listed by the user the run is made as; every
    // other folder can be written by that user.
    void lockeddir() {
        maketree();
        file("c/T/LOCKED/IN.TXT");
        ::chmod(path("").c_str(), 0755);
        for (const char* dir : {"c", "c/T", "c/T/SUB", "d"}) chmod(dir, 0777);
        chmod("c/T/LOCKED", 0);
    }

    void check(const Case& k, const std::string& arc = "") {
        SCOPED_TRACE(k.name);
        std::filesystem::remove_all(path("c"));
        std::filesystem::remove_all(path("d"));
        std::filesystem::remove_all(path("bin"));
        mkdir("c");
        mkdir("d");
        k.setup(*this);
        Options o = opts();
        o.input = k.input;
        if (!arc.empty()) inpath(o, "arc", arc);
        if (k.needs == Needs::anotheruser) {
            if (::geteuid() != 0) {  // only root can run as another user
                chmod("c/T/LOCKED", 0755);
                return;
            }
            o.uid = 65534;
        }
        if (k.needs == Needs::attributes && !dosattrib("c/T/SUB/B.TXT", "0x22")) return;
        Result r = ramix(k.args, o);
        EXPECT_EQ(r.status, k.status) << r.err;
        if (k.needs == Needs::anotheruser) chmod("c/T/LOCKED", 0755);
    }
};

void none(Status&) {}

TEST_P(Status, Display) {
    const Case cases[] = {
        {"everything listed", [](Status& s) { s.maketree(); }, {"/A", "C:\\T"}, "", Needs::nothing, 0},
        {"a bad command line", [](Status& s) { s.maketree(); }, {"/A", "/NOSUCH", "C:\\T"}, "", Needs::nothing, 1},
        {"no source", none, {"/A", "C:\\T"}, "", Needs::nothing, 1},
        {"a directory not read", [](Status& s) { s.lockeddir(); }, {"/A", "C:\\T"}, "", Needs::anotheruser, 2},
        {"an entry beyond the path limit", [](Status& s) { s.file("c/" + kDeep + "/X.TXT"); }, {"/A", "C:\\"}, "",
         Needs::nothing, 2},
    };
    for (const Case& k : cases) check(k);
}

TEST_P(Status, Copy) {
    auto readonlydest = [](Status& s) {
        s.maketree();
        s.file("d/DST/A.TXT");
        s.chmod("d/DST/A.TXT", 0444);
    };
    auto deepdest = [](Status& s) {
        s.maketree();
        s.mkdir("d/" + kDeepDest);
    };
    const Case cases[] = {
        {"everything copied", [](Status& s) { s.maketree(); }, {"/C", "C:\\T", "D:\\DST"}, "", Needs::nothing, 0},
        // Without /O an existing file is kept by choice.
        {"an existing file without /O", readonlydest, {"/C", "C:\\T", "D:\\DST"}, "", Needs::nothing, 0},
        {"answered N", [](Status& s) { s.maketree(); }, {"/C", "/Q", "C:\\T", "D:\\DST"}, "N\nN\n", Needs::nothing, 0},
        {"a bad command line", [](Status& s) { s.maketree(); }, {"/C", "C:\\T"}, "", Needs::nothing, 1},
        {"no source", none, {"/C", "C:\\T", "D:\\DST"}, "", Needs::nothing, 1},
        {"answered Q", [](Status& s) { s.maketree(); }, {"/C", "/Q", "C:\\T", "D:\\DST"}, "Q\n", Needs::nothing, 1},
        // /O can't replace a read-only file: that is no switch's choice.
        {"a read-only destination with /O", readonlydest, {"/C", "/O", "C:\\T", "D:\\DST"}, "", Needs::nothing, 2},
        {"a directory not read", [](Status& s) { s.lockeddir(); }, {"/C", "C:\\T", "D:\\DST"}, "",
         Needs::anotheruser, 2},
        {"a destination beyond the path limit", deepdest, {"/C", "C:\\T", dospath("D", kDeepDest)}, "",
         Needs::nothing, 2},
        {"a source beyond the path limit", [](Status& s) { s.file("c/T/" + kDeep + "/X.TXT"); },
         {"/C", "C:\\T", "D:\\DST"}, "", Needs::nothing, 2},
    };
    for (const Case& k : cases) check(k);
}

TEST_P(Status, Delete) {
    auto readonlyfile = [](Status& s) {
        s.maketree();
        s.chmod("c/T/SUB/B.TXT", 0444);
    };
    const Case cases[] = {
        {"everything deleted", [](Status& s) { s.maketree(); }, {"/D", "/YES", "C:\\T"}, "", Needs::nothing, 0},
        // What the command was not asked to remove keeps its directories.
        {"files the wildcard didn't match", [](Status& s) { s.maketree(); }, {"/D", "/YES", "C:\\T\\*.TXT"}, "",
         Needs::nothing, 0},
        {"a file the wildcard didn't match", [](Status& s) { s.maketree(); }, {"/D", "/YES", "C:\\T\\A.*"}, "",
         Needs::nothing, 0},
        {"a hidden file without /H", [](Status& s) { s.maketree(); }, {"/D", "/YES", "C:\\T"}, "",
         Needs::attributes, 0},
        {"answered N", [](Status& s) { s.maketree(); }, {"/D", "/YES", "/Q", "C:\\T"}, "N\nY\n", Needs::nothing, 0},
        {"a link, which no command removes",
         [](Status& s) {
             s.maketree();
             s.symlink("/", "c/T/SUB/LINK");
         },
         {"/D", "/YES", "C:\\T"}, "", Needs::nothing, 0},
        {"no YES", [](Status& s) { s.maketree(); }, {"/D", "C:\\T"}, "no\n", Needs::nothing, 1},
        {"answered Q", [](Status& s) { s.maketree(); }, {"/D", "/YES", "/Q", "C:\\T"}, "Q\n", Needs::nothing, 1},
        {"a bad command line", [](Status& s) { s.maketree(); }, {"/D", "/YES", "/NOSUCH", "C:\\T"}, "",
         Needs::nothing, 1},
        {"a read-only file", readonlyfile, {"/D", "/YES", "C:\\T"}, "", Needs::nothing, 2},
        {"a directory not read", [](Status& s) { s.lockeddir(); }, {"/D", "/YES", "C:\\T"}, "", Needs::anotheruser,
         2},
        {"an entry beyond the path limit", [](Status& s) { s.file("c/T/" + kDeep + "/X.TXT"); },
         {"/D", "/YES", "C:\\T"}, "", Needs::nothing, 2},
    };
    for (const Case& k : cases) check(k);
}

TEST_P(Status, Archive) {
    const std::string makes = "echo archive > \"$2\"\n";
    const Case done = {"everything archived", [](Status& s) { s.maketree(); }, {"/ARC", "C:\\T", "ALL.ARC"}, "",
                       Needs::nothing, 0};
    check(done, makes);
    // The archiver has nothing to take from an empty directory, and fails.
    const Case empty = {"an empty directory", [](Status& s) { s.maketree(); s.mkdir("c/T/EMPTY"); },
                        {"/ARC", "C:\\T", "ALL.ARC"}, "", Needs::nothing, 0};
    check(empty, "[ -n \"$(ls)\" ] || exit 1\n" + makes);
    const Case bad = {"a bad command line", [](Status& s) { s.maketree(); }, {"/ARC", "/NOSUCH", "C:\\T", "ALL.ARC"},
                      "", Needs::nothing, 1};
    check(bad, makes);
    const Case failed = {"an archiver that fails", [](Status& s) { s.maketree(); }, {"/ARC", "C:\\T", "ALL.ARC"}, "",
                         Needs::nothing, 2};
    check(failed, "exit 1\n");
    check(failed, "echo partial > \"$2\"\nexit 1\n");
}

INSTANTIATE_TEST_SUITE_P(Builds, Status, ::testing::ValuesIn(kBuilds), buildname);

}  // namespace
}  // namespace cli
