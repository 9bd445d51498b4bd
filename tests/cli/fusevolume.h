// A FUSE volume for the tests: tests/fuse/faultfs.py serving a backing
// folder of its own on a mount point of its own, with the faults its rules
// ask for (see the script's docstring for what they can say). By default it
// makes no unnamed files and hides the backing folder's inode numbers, as
// many FUSE and network volumes do.
//
// The volume is mounted in a mount namespace of the test process's own where
// the host allows one, so that no other test sees it and it goes with the
// process; the serving process ends with the test process whatever ends it.
// A test whose host can't serve it skips, with the reason:
//
//     FuseVolume vol;
//     if (!vol.ready()) GTEST_SKIP() << vol.why();
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "cli/harness.h"

namespace cli {

class FuseVolume {
public:
    struct Setup {
        bool useino = false;  // pass the backing folder's inode numbers
        std::string rules;    // the rules it starts with
    };
    FuseVolume() : FuseVolume(Setup{}) {}
    explicit FuseVolume(const Setup& setup);
    // Unmounts (lazily where the volume is still in use), ends the serving
    // process and removes the folders.
    ~FuseVolume();
    FuseVolume(const FuseVolume&) = delete;
    FuseVolume& operator=(const FuseVolume&) = delete;

    // Whether the volume is mounted; where not, why() says what is missing.
    bool ready() const { return why_.empty(); }
    const std::string& why() const { return why_; }

    // Host path of a name on the volume, through the mount ("" is its root).
    std::string path(const std::string& rel = "") const;
    // Host path of the same name in the backing folder, beside the volume.
    std::string backing(const std::string& rel = "") const;

    // Replaces the rules at once, for the calls that come next; every call
    // starts the counts of the rules again, the same text or not.
    void rules(const std::string& text);
    // Waits until a call has been held by the hold rule of that name; gives
    // "OP PATH" of the call, or "" when none came within the time.
    std::string waitheld(const std::string& name, int seconds = 30) const;
    // Lets the calls held by that name go on, and any that come later;
    // "ALL" lets every hold go.
    void release(const std::string& name) const;

    // Maps the drive letter to the volume's root in a run's options, after
    // the drives RAMIX_DRIVES maps already (or alone where none).
    void map(Options& o, char letter) const;

    // What the serving process wrote to stderr so far.
    std::string log() const;

private:
    void unmount();

    std::string dir_;  // holds back/, mnt/, ctl/ and the serving process's log
    std::string why_;
    pid_t server_ = -1;
    unsigned generation_ = 0;
};

// A scratch tree of the harness with a FUSE volume beside it (vol_), for
// tests of the programs on one; skipped where the host can't serve it.
class OnFuseVolume : public BuildTree {
protected:
    void SetUp() override {
        BuildTree::SetUp();
        vol_ = std::make_unique<FuseVolume>();
        if (!vol_->ready()) GTEST_SKIP() << vol_->why();
    }
    void TearDown() override {
        vol_.reset();
        BuildTree::TearDown();
    }
    std::unique_ptr<FuseVolume> vol_;
};

}  // namespace cli
