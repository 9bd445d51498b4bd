/*
 * Mounts a FUSE volume by forking a Python process that serves back/ on mnt/, both in one scratch
 * folder, and takes it down when the object goes. The constructor goes step by step and returns
 * early with why_ set, so an empty why_ means the mount was seen; the destructor goes by server_
 * and dir_ to tell what there is to undo. In between, a test steers the server through files in
 * ctl/: the rules text, the NAME.held markers and the NAME.release files.
 */
#include "cli/fusevolume.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "unit/support/proc_watch.h"

namespace cli {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// A python that has fusepy (Debian's python3-fusepy), or "" with the reason.
const std::string& fusepython(std::string& why) {
    static std::string python, missing;
    static bool looked = false;
    if (!looked) {
        looked = true;
        // The system's python first: another one earlier in PATH (a
        // version manager's) doesn't see the Debian packages.
        for (const std::string& candidate : {std::string("/usr/bin/python3"), hostprogram("python3")}) {
            if (candidate.empty() || ::access(candidate.c_str(), X_OK) != 0) continue;
            // Exits with 0 only if one of the two module names imports; a second ImportError goes
            // uncaught and gives a nonzero status.
            Result r = runexe(candidate, {"-c", "try:\n import fusepy\nexcept ImportError:\n import fuse\n"});
            if (r.status == 0) {
                python = candidate;
                break;
            }
        }
        if (python.empty()) missing = "no python3 with fusepy (apt-get install python3-fusepy fuse3)";
    }
    // Set on success too, where missing is empty: this clears the caller's text, and ready()
    // relies on that.
    why = missing;
    return python;
}

void writefile(const std::string& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace

FuseVolume::FuseVolume(const Setup& setup) {
    // Only a probe, closed again at once, so that a host without the device or the right to it
    // gives its reason before anything is made.
    int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        why_ = std::string("no FUSE here: /dev/fuse: ") + std::strerror(errno);
        return;
    }
    ::close(fd);
    const std::string& python = fusepython(why_);
    if (python.empty()) return;

    dir_ = scratchdir("ramix-fuse", why_);
    if (dir_.empty()) return;
    for (const char* sub : {"back", "mnt", "ctl"}) fs::create_directory(dir_ + "/" + sub);
    // Needs ctl/ to exist, and comes before the fork so that the rules file is there when the
    // server starts.
    rules(setup.rules);
    (void)privatemounts();

    std::vector<std::string> args{python, RAMIX_FAULTFS};
    if (setup.useino) args.push_back("--use-ino");
    for (const char* sub : {"back", "mnt", "ctl/rules"}) args.push_back(dir_ + "/" + sub);
    std::vector<char*> argv;
    // These pointers go into the strings of args, which must not change from here until the exec.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string logfile = dir_ + "/log";
    char env0[] = "PATH=/usr/bin:/bin", env1[] = "LC_ALL=C.UTF-8";
    char* envp[] = {env0, env1, nullptr};

    // Taken before the fork, for the child to compare with.
    const pid_t parent = ::getpid();
    server_ = ::fork();
    if (server_ < 0) {
        why_ = std::string("fork: ") + std::strerror(errno);
        return;
    }
    if (server_ == 0) {
        // The server ends (and unmounts) when the test process ends,
        // however it ends.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // A parent that died before the prctl sends no signal any more; the child then has another
        // parent, and ends here.
        if (::getppid() != parent) ::_exit(127);
        int in = ::open("/dev/null", O_RDONLY);
        int log = ::open(logfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || log < 0) ::_exit(127);
        ::dup2(in, 0);
        ::dup2(log, 1);
        ::dup2(log, 2);
        ::execve(argv[0], argv.data(), envp);
        ::_exit(127);
    }

    const std::string point = path();
    bool ended = false;
    bool up = testsupport::wait_until(
        [&] {
            int status = 0;
            // Gives 0 while the server runs. Once it gives the pid, the child is reaped and must
            // not be waited for or signalled again, hence the -1 below. After a plain timeout
            // server_ keeps its pid, and the destructor ends the process.
            if (::waitpid(server_, &status, WNOHANG) == server_) ended = true;
            return ended || mounted(point);
        },
        seconds(30));
    if (up && !ended) return;
    if (ended) server_ = -1;
    why_ = "faultfs did not mount: " + (log().empty() ? std::string("no word from it") : log());
}

FuseVolume::~FuseVolume() {
    // A call still held would keep the volume busy and its server waiting.
    if (server_ > 0) release("ALL");
    unmount();
    if (server_ > 0) {
        // Reaps the server as it checks. It gets ten seconds to end by itself after the unmount
        // and ten more after SIGTERM, before SIGKILL.
        auto gone = [this] { return ::waitpid(server_, nullptr, WNOHANG) == server_; };
        if (!testsupport::wait_until(gone, seconds(10))) {
            ::kill(server_, SIGTERM);
            if (!testsupport::wait_until(gone, seconds(10))) {
                ::kill(server_, SIGKILL);
                ::waitpid(server_, nullptr, 0);
            }
        }
        unmount();  // a server that was killed leaves its mount
    }
    // Never removed through a mount that is still there: that would empty
    // the backing folder by way of the volume.
    std::error_code ec;
    if (!dir_.empty() && !mounted(path())) fs::remove_all(dir_, ec);
}

void FuseVolume::unmount() {
    if (dir_.empty() || !mounted(path())) return;
    // The plain unmount fails while the volume is in use; the lazy one then takes it out of the
    // tree at once.
    if (::umount2(path().c_str(), 0) == 0 || ::umount2(path().c_str(), MNT_DETACH) == 0) return;
    // Not root: fusermount, setuid root, unmounts what the user mounted.
    for (const char* program : {"fusermount3", "fusermount"}) {
        std::string exe = hostprogram(program);
        if (!exe.empty() && runexe(exe, {"-u", "-z", path()}).status == 0) return;
    }
}

std::string FuseVolume::path(const std::string& rel) const {
    return rel.empty() ? dir_ + "/mnt" : dir_ + "/mnt/" + rel;
}

std::string FuseVolume::backing(const std::string& rel) const {
    return rel.empty() ? dir_ + "/back" : dir_ + "/back/" + rel;
}

void FuseVolume::rules(const std::string& text) {
    // A whole new text in one step, which a call reads as it is.
    std::string control = dir_ + "/ctl/rules";
    // The counter makes each text differ from the last, even when the rules are the same: the
    // first begins "# rules 1", the next "# rules 2".
    writefile(control + ".new", "# rules " + std::to_string(++generation_) + "\n" + text + "\n");
    fs::rename(control + ".new", control);
}

std::string FuseVolume::waitheld(const std::string& name, int seconds) const {
    std::string marker = dir_ + "/ctl/" + name + ".held";
    if (!testsupport::wait_until([&] { return ::access(marker.c_str(), F_OK) == 0; }, std::chrono::seconds(seconds)))
        return "";
    std::string text = readfile(marker);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

void FuseVolume::release(const std::string& name) const { writefile(dir_ + "/ctl/" + name + ".release", ""); }

// Searches from the back because makeenv lets a later entry of the same name win, so the last one
// is the one to extend. With "C=/a" there, letter D makes it "C=/a;D=" and the mount point.
void FuseVolume::map(Options& o, char letter) const {
    std::string entry = std::string(1, letter) + "=" + path();
    for (auto it = o.env.rbegin(); it != o.env.rend(); ++it)
        if (it->first == "RAMIX_DRIVES") {
            it->second += (it->second.empty() ? "" : ";") + entry;
            return;
        }
    o.env.emplace_back("RAMIX_DRIVES", entry);
}

std::string FuseVolume::log() const { return dir_.empty() ? "" : readfile(dir_ + "/log"); }

}  // namespace cli
