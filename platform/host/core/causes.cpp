#include "platform/host/core/causes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/host/core/errors.h"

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

thread_local Noted pending;  // of the call in progress
thread_local Noted last;     // of the last call that failed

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
        default: {
            thread_local char text[24];
            std::snprintf(text, sizeof text, "error %d", code);
            return text;
        }
    }
}

}  // namespace

void begin_call(CallKind kind) {
    pending.failed = false;
    if (kind == CallKind::kNewWork) last.failed = false;
}

void note_refusal(int code, Cause cause) { pending = Noted{true, code, cause, 0}; }

void note_host_error(int code, int err) {
    if (err != 0) pending = Noted{true, code, Cause::kNone, err};
}

void end_failed_call(int code) {
    last = pending.failed && pending.code == code ? pending : Noted{true, code, Cause::kNone, 0};
    pending.failed = false;
}

void note_unreported_failure(int err) { last = Noted{true, 0, Cause::kNone, err}; }

const char* last_failure_cause() {
    if (!last.failed) return nullptr;
    if (last.cause != Cause::kNone) return meaning(last.cause);
    if (last.err != 0) return host_words(last.err);
    return code_meaning(last.code);
}

}  // namespace host
