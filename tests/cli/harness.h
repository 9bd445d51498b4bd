// Harness for the end-to-end tests: runs the built executables as a user
// would, on trees made for the test, and captures what they write.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace cli {

// A command line's arguments, after the program's name.
using Args = std::vector<std::string>;

// The two builds; tests of shared behaviour run over both.
inline const std::vector<std::string> kBuilds{"ramix-os2", "ramix-dos"};

// Full path of a built executable ("ramix-os2", "ramix-dos").
std::string binpath(const std::string& build);

// The first line every run writes to stderr, with its line end.
std::string banner(const std::string& build);

// The usage text, exactly as both builds write it.
const std::string& usagetext();

struct Options {
    // Added to the clean environment (PATH, TZ=UTC, and TMPDIR, the
    // sanitizers' options and RAMIX_THREADS as the tests have them); a
    // later entry of the same name replaces an earlier one.
    std::vector<std::pair<std::string, std::string>> env;
    std::string cwd;    // empty: the test's own working directory
    std::string input;  // empty: stdin is /dev/null
    // Seconds in which the child must end, or else get further (take
    // processor time, itself or in the children it has waited for, read,
    // or write), before it is killed as hung.
    int timeout = 30;
    // When nonzero: once this many bytes of stdout have come, stdout is left
    // unread until the child waits in a write to the full pipe (or has
    // ended), and then the child gets SIGINT, as from Ctrl-Break.
    std::size_t breakafter = 0;
    // When set and the tests run as root: the child runs as this user and
    // group, with no supplementary groups. A build's program that user
    // can't reach where it was built (below a private folder) runs from a
    // copy the user can reach.
    int uid = -1;
    // When set: stdout is left unread until the child waits in a write to
    // the full pipe; then the child gets SIGINT, and stdout stays unread
    // until the child has taken the signal and waits in a write again (or
    // has ended), as in `(ramix ...) | (sleep 4; cat)` interrupted while
    // it waits.
    bool breakfull = false;
    // When set: stdout goes to this file (opened for writing, created when
    // missing, e.g. "/dev/full") instead of the pipe; Result::out stays empty.
    std::string outfile = {};
    // When nonzero: the read end of stdout is closed once this many bytes
    // have come, as `| head -c N` does; Result::out holds those bytes. The
    // pipe then holds one page, so that a child with more to write meets
    // the closed pipe on any machine.
    std::size_t closeafter = 0;
    // When set: stdout is a pipe whose reader has gone before the child
    // starts, as in `ramix ... | true` once true has ended; Result::out
    // stays empty.
    bool noreader = false;
    // The child starts with SIGPIPE ignored rather than at its default, so
    // that a closed pipe gives its writes EPIPE.
    bool ignorepipesignal = false;
    // When set: this executable is run instead of the build's own (a copy
    // of it placed elsewhere).
    std::string exe = {};
    // When set: the child leads a process group of its own, and Ctrl-Break
    // goes to that whole group, as a console sends it to the program and
    // whatever it has started.
    bool breakgroup = false;
    // When set: stdin is a pipe that gets nothing until the child has shown
    // this text on stdout or stderr (a question it waits on); then
    // whenshown runs, when set, with the child's process id, and input
    // follows, after which stdin is closed. With an empty input the child
    // then reads the end of its input.
    std::string inputafter = {};
    std::function<void(int pid)> whenshown = {};
    // When set: once the child has written this many bytes (all its
    // writes, as wchar of /proc/PID/io counts them), whenwritten runs once
    // with its process id, while the child goes on: so that a test can
    // stop or signal it half way through a large file.
    std::uint64_t writtenbytes = 0;
    std::function<void(int pid)> whenwritten = {};
    // When set, the file the child reads while it writes (a copy's
    // source): the child is stopped (SIGSTOP) before whenwritten runs, and
    // let go on (SIGCONT) after where it is still stopped. Where the tests
    // run as root, each read of the file waits until the bytes written
    // have been looked at, and the child is stopped as it comes back from
    // the first read past writtenbytes: within one read of the mark on any
    // machine, however busy; its reads wait still while whenwritten runs.
    // Elsewhere, and without heldfile, the bytes are looked at every
    // millisecond, which a busy machine may let the child outrun.
    std::string heldfile = {};

    // When nonzero: no file the child writes may grow past this many bytes
    // (RLIMIT_FSIZE), and the signal for it is ignored, so that such a
    // write fails with EFBIG as on a full disk.
    unsigned long filesizelimit = 0;
};

// A new folder for a test, mode 0700, named prefix and six random
// characters, below the TMPDIR the test binary was started with (/tmp
// where none was set); "" with why set where it can't be made.
std::string scratchdir(const std::string& prefix, std::string& why);

// The bytes a process has written so far (wchar of /proc/PID/io); 0 when
// that can't be read.
std::uint64_t byteswritten(int pid);

struct Result {
    std::string out;
    std::string err;
    int status = -1;        // exit status, or 128 + signal number
    bool timedout = false;
};

Result run(const std::string& build, const std::vector<std::string>& args, const Options& opt = {});
// The same for any executable, by its full path.
Result runexe(const std::string& exe, const std::vector<std::string>& args, const Options& opt = {});

// The environment a run's child gets: the clean one with opt.env added.
std::vector<std::string> childenv(const Options& opt);

// Lines joined into one text, each with its line end: what a listing
// of those lines looks like on stdout.
std::string joined(const std::vector<std::string>& lines);

// Splits text into lines, dropping the line ends.
std::vector<std::string> lines(const std::string& text);

// The /DEBUG trace of the OS/2 build, read from its stdout.
struct Trace {
    bool found = false;
    std::string beforein, beforeout;             // "Before fixup()" block
    std::string in, out, wildcard, sw1, sw2;     // "After fixup()" block
};
Trace parsetrace(const std::string& out);

// The bytes a file holds, by its host path; empty where there is none.
std::string readfile(const std::string& hostpath);

// A program of the host: the first executable of that name in PATH, then
// in the folders of more (separated by ':'); empty when there is none.
std::string hostprogram(const std::string& name, const std::string& more = "");

// A mount namespace of the test process's own, made once: what a test
// mounts from then on no other process sees, and it goes when the last
// process in it ends. False where the host refuses one.
bool privatemounts();

// Whether a file system is mounted on dir, as /proc/self/mountinfo shows.
bool mounted(const std::string& dir);

// gtest name suffix for a build: "ramix-os2" -> "os2".
std::string buildname(const ::testing::TestParamInfo<std::string>& info);

// A scratch directory made by scratchdir, removed with everything below it.
class TempTree : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Host path of a name relative to the scratch root ("" is the root).
    std::string path(const std::string& rel) const;
    // Makes a directory and its parents.
    void mkdir(const std::string& rel);
    // Makes a file of the given size (parents too); with mtime > 0 its
    // modification time is set to it.
    void file(const std::string& rel, std::size_t size = 0, std::time_t mtime = 0);
    void setmtime(const std::string& rel, std::time_t mtime);
    // Sets user.DOSATTRIB to the text given ("0x22"); false when the file
    // system refuses extended attributes.
    bool dosattrib(const std::string& rel, const std::string& value);
    void chmod(const std::string& rel, unsigned mode);
    void symlink(const std::string& target, const std::string& rel);
    // Makes a file holding data (parents too), or replaces what it held;
    // with mtime > 0 its modification time is set to it.
    void write(const std::string& rel, const std::string& data, std::time_t mtime = 0);
    // The bytes a file holds; empty where there is none.
    std::string content(const std::string& rel) const;
    // Whether the name exists; a link is itself, not what it points to.
    bool exists(const std::string& rel) const;
    // Everything below a folder, relative to it, in name order, directories
    // ending in '/'; links are listed, not followed. {"(gone)"} when the
    // folder itself is gone.
    std::vector<std::string> below(const std::string& rel) const;

    // A run's options: each drive letter mapped to the folder of its name
    // in lower case below the root, in the order given ("CD" sets
    // RAMIX_DRIVES to C=<root>/c;D=<root>/d), and the run starting in the
    // folder cwd below the root (the root itself when empty).
    Options drives(const std::string& letters, const std::string& cwd = "") const;
    // Makes the shell script "#!/bin/sh\n" + script, executable, as the
    // program name in the folder bin below the root, and puts bin first in
    // the run's PATH, before /usr/bin:/bin.
    void inpath(Options& o, const std::string& name, const std::string& script);

    std::string root_;
};

// A scratch tree run over each build.
class BuildTree : public TempTree, public ::testing::WithParamInterface<std::string> {
protected:
    const std::string& build() const { return GetParam(); }
    Result ramix(const std::vector<std::string>& args, const Options& opt = {}) const {
        return run(GetParam(), args, opt);
    }
};

// C: and A:, empty drives below the scratch root; the run starts at the
// root, outside both, so C: is current at its root.
class EmptyDrives : public BuildTree {
protected:
    void SetUp() override {
        BuildTree::SetUp();
        mkdir("c");
        mkdir("a");
    }
    Options opts() const { return drives("CA"); }
};

}  // namespace cli

// Every run starts its stderr with the banner of its build.
#define EXPECT_BANNER(build, result)                                                  \
    EXPECT_EQ((result).err.substr(0, ::cli::banner(build).size()), ::cli::banner(build)) \
        << "stderr: " << (result).err
