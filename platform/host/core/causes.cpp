#include "platform/host/core/causes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>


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

const char* meaning(Cause cause) {
    switch (cause) {
        case Cause::kReadOnly:
            return "read-only";
        case Cause::kHiddenOrSystem:
            return "hidden or system";
        case Cause::kNotEmpty:
            return "not empty";
        case Cause::kCurrentDirectory:
            return "current directory of a drive";
        case Cause::kDriveRoot:
            return "root directory of a drive";
        case Cause::kIsDirectory:
            return "exists as a directory";
        case Cause::kIsFile:
            return "exists as a file";
        case Cause::kNone:
            break;
    }
    return nullptr;
}

// The host's words, but where an errno says what the systems have a
// meaning for.
const char* host_words(int err) {
    if (err == ENOTEMPTY) return meaning(Cause::kNotEmpty);
    return std::strerror(err);
}

// What a code says by itself, where nothing more was noted.
const char* code_meaning(int code) {
    switch (code) {
        case kInvalidFunction:
            return "invalid function";
        case kFileNotFound:
            return "file not found";
        case kPathNotFound:
            return "path not found";
        case kTooManyOpenFiles:
            return "too many open files";
        case kAccessDenied:
            return "access denied";
        case kInvalidHandle:
            return "invalid handle";
        case kNotEnoughMemory:
            return "not enough memory";
        case kInvalidAccess:
            return "invalid access";
        case kInvalidDrive:
            return "invalid drive";
        case kNotSameDevice:
            return "not the same device";
        case kWriteProtect:
            return "write-protected";
        case kNotReady:
            return "drive not ready";
        case kWriteFault:
            return "write fault";
        case kGeneralFailure:
            return "general failure";
        case kSharingViolation:
            return "sharing violation";
        case kLockViolation:
            return "lock violation";
        case kFileExists:
            return "file exists";
        case kInvalidParameter:
            return "invalid parameter";
        case kOpenFailed:
            return "open failed";
        case kDiskFull:
            return "disk full";
        default:
            std::snprintf(causes.code_words, sizeof causes.code_words, "error %d", code);
            return causes.code_words;
    }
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
