// An NTFS image mounted through ntfs-3g for one test, and Windows' own
// attribute word of the files on it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace cli {

// An NTFS image of 16 MiB made with mkntfs -F -f, mounted on dir by the
// driver given (ntfs-3g, lowntfs-3g) with the options given, in a mount
// namespace of the test process's own. The driver runs in the foreground
// (no_detach) as a child that ends (and unmounts) when the test process
// ends, however it ends. Where the host can't, why() says what is missing.
class NtfsVolume {
public:
    NtfsVolume(const std::string& image, const std::string& dir, const std::string& driver = "ntfs-3g",
               const std::string& options = "");
    ~NtfsVolume();
    NtfsVolume(const NtfsVolume&) = delete;
    NtfsVolume& operator=(const NtfsVolume&) = delete;

    bool ready() const { return why_.empty(); }
    const std::string& why() const { return why_; }

private:
    std::string dir_;
    std::string why_;
    pid_t driver_ = -1;
};

// Windows' attribute word of a host file, as ntfs-3g gives it; ~0 where
// it can't be read.
std::uint32_t windows_word(const std::string& file);
bool set_windows_word(const std::string& file, std::uint32_t word);

}  // namespace cli
