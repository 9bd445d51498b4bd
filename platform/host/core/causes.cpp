#include "platform/host/core/causes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace host {

namespace {

// A cause as noted: a systems' meaning, or else a host errno, or else
// nothing beyond the code.
struct Noted {
    bool failed = false;
    int code = 0;
    Cause cause = Cause::kNone;
    int err = 0;
};

// What a thread's calls left: last for the last call that failed
// (last.failed false when none has since new work began), and the words
// of a code that has no name of its own, valid until the next call asks
// again. Kept per thread, so that calls on any thread keep their own and
// need no lock.
struct ThreadCauses {
    Noted last;
    char code_words[24] = {};
};

thread_local ThreadCauses causes;

// The systems' meanings of the causes, in the order of Cause (result.h);
// in arrays of their own, as no pointer in them needs relocating.
constexpr char kMeanings[][32] = {
    "",
    "read-only",
    "hidden or system",
    "not empty",
    "current directory of a drive",
    "root directory of a drive",
    "exists as a directory",
    "exists as a file",
};
static_assert(std::size(kMeanings) == static_cast<std::size_t>(Cause::kIsFile) + 1);

const char* meaning(Cause cause) { return kMeanings[static_cast<std::size_t>(cause)]; }

// The host's words, but where an errno says what the systems have a
// meaning for.
const char* host_words(int err) {
    if (err == ENOTEMPTY) return meaning(Cause::kNotEmpty);
    return std::strerror(err);
}

// What a code says by itself, where nothing more was noted.
struct CodeWords {
    int code;
    char words[24];
};
constexpr CodeWords kCodeWords[] = {
    {kInvalidFunction, "invalid function"},
    {kFileNotFound, "file not found"},
    {kPathNotFound, "path not found"},
    {kTooManyOpenFiles, "too many open files"},
    {kAccessDenied, "access denied"},
    {kInvalidHandle, "invalid handle"},
    {kNotEnoughMemory, "not enough memory"},
    {kInvalidAccess, "invalid access"},
    {kInvalidDrive, "invalid drive"},
    {kNotSameDevice, "not the same device"},
    {kWriteProtect, "write-protected"},
    {kNotReady, "drive not ready"},
    {kWriteFault, "write fault"},
    {kGeneralFailure, "general failure"},
    {kSharingViolation, "sharing violation"},
    {kLockViolation, "lock violation"},
    {kFileExists, "file exists"},
    {kInvalidParameter, "invalid parameter"},
    {kOpenFailed, "open failed"},
    {kDiskFull, "disk full"},
};

const char* code_meaning(int code) {
    for (const CodeWords& c : kCodeWords)
        if (c.code == code) return c.words;
    std::snprintf(causes.code_words, sizeof causes.code_words, "error %d", code);
    return causes.code_words;
}

}  // namespace

void begin_call(CallKind kind) {
    if (kind == CallKind::kNewWork) causes.last.failed = false;
}

void end_failed_call(const CallEnd& end) {
    causes.last = Noted{true, end.code, Cause::kNone, 0};
    if (end.by_layer) {
        causes.last.cause = end.why.cause;
        causes.last.err = end.why.host_err;
    }
}

void note_unreported_failure(int err) { causes.last = Noted{true, 0, Cause::kNone, err}; }

const char* last_failure_cause() {
    if (!causes.last.failed) return nullptr;
    if (causes.last.cause != Cause::kNone) return meaning(causes.last.cause);
    if (causes.last.err != 0) return host_words(causes.last.err);
    return code_meaning(causes.last.code);
}

}  // namespace host
