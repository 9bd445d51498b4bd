// The error codes that both systems report, and how a host errno becomes
// one of them.
#pragma once

#include <cerrno>

#include "platform/host/core/result.h"

namespace host {

enum Code : int {
    kOk = 0,
    kInvalidFunction = 1,
    kFileNotFound = 2,
    kPathNotFound = 3,
    kTooManyOpenFiles = 4,
    kAccessDenied = 5,
    kInvalidHandle = 6,
    kInvalidBlock = 9,
    kNotEnoughMemory = 8,
    kInvalidAccess = 12,
    kInvalidDrive = 15,
    kNotSameDevice = 17,
    kNoMoreFiles = 18,
    kWriteProtect = 19,
    kNotReady = 21,
    kWriteFault = 29,
    kGeneralFailure = 31,
    kSharingViolation = 32,
    kLockViolation = 33,
    kFileExists = 80,
    kInvalidParameter = 87,
    kOpenFailed = 110,
    kBufferOverflow = 111,
    kDiskFull = 112,
    kNoMoreSearchHandles = 113,
    kInvalidLevel = 124,
};

// The errnos that stand for codes no host errno names, for a verdict of
// this layer: a write fault (a failed flush, whatever the host's reason)
// and a name that exists where the call was to make it.
constexpr int kWriteFaultErrno = ECOMM;
constexpr int kFileExistsErrno = ENOTUNIQ;

// The system's code for a host errno (0 gives 0). The refusals that name
// nothing more specific (EACCES, EPERM, EEXIST, EISDIR, ENOTEMPTY and their
// kin) are access denied, the systems' catch-all refusal; an errno not
// known here is a general failure, never taken for one it might be.
int error_from_errno(int err);

// The system's code for a failure of the host layer, the host's or a
// verdict of the layer alike: error_from_errno of its errno. It computes
// the code and nothing else; the cause of the failure is kept where a
// stand-in ends its call (causes.h).
inline int code_of(const Failure& f) { return error_from_errno(f.err); }
template <typename T>
int code_of(const OrErrno<T>& r) {
    return r.ok() ? kOk : code_of(r.why());
}

// The standard library's errno for a failed call that the system answered
// with code: EACCES (13) for access denied, the refusal callers tell
// apart; ENOENT for a missing file or path; the nearest errno otherwise.
int errno_from_error(int code);

// What a C-library call of either system returns for a system code: 0 for
// none, else -1 with errno set from the code (errno_from_error).
int clib_result(int code);

}  // namespace host
