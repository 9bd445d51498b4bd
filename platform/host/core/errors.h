// The error codes that both systems report, and how a host errno becomes
// one of them.
#pragma once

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
    kInvalidLevel = 124,
};

// The system's code for a host errno (0 gives 0). An errno that names
// nothing more specific is access denied, the systems' catch-all refusal.
// The errno is noted as the host's cause of the failure (causes.h).
int error_from_errno(int err);

// The standard library's errno for a failed call that the system answered
// with code: EACCES (13) for access denied, the refusal callers tell
// apart; ENOENT for a missing file or path; the nearest errno otherwise.
int errno_from_error(int code);

// What a C-library call of either system returns for a system code: 0 for
// none, else -1 with errno set from the code (errno_from_error).
int clib_result(int code);

}  // namespace host
