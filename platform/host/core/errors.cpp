/*
 * Translates between host errnos, the system's error codes and the C library's errno, with pure
 * switches and no state of its own. A host failure goes in through error_from_errno, and a
 * C-library style call leaves through clib_result, which uses errno_from_error. The two mappings
 * are not inverses: EEXIST becomes kAccessDenied on the way in and comes out as EACCES.
 */
#include "platform/host/core/errors.h"

#include <cerrno>

namespace host {

int error_from_errno(int err) {
    switch (err) {
        case 0:
            return kOk;
        case ENOENT:
            return kFileNotFound;
        case ENOTDIR:
        case ELOOP:
        case ENAMETOOLONG:
            return kPathNotFound;
        case EMFILE:
        case ENFILE:
            return kTooManyOpenFiles;
        case EBADF:
            return kInvalidHandle;
        case ENOMEM:
            return kNotEnoughMemory;
        case ENODEV:
            return kInvalidDrive;
        case EXDEV:
            return kNotSameDevice;
        case EROFS:
            return kWriteProtect;
        case ENXIO:
        case ENOMEDIUM:
            return kNotReady;
        case EIO:
            return kGeneralFailure;
        case EBUSY:
        case ETXTBSY:
            return kSharingViolation;
        case EDEADLK:
        case ENOLCK:
            return kLockViolation;
        case EINVAL:
            return kInvalidParameter;
        // ENOTUNIQ, the errno behind kFileExistsErrno, gives kFileExists, while a plain EEXIST
        // falls in the access denied group below. So a caller that means "the name is taken" has
        // to pass the constant.
        case kWriteFaultErrno:
            return kWriteFault;
        case kFileExistsErrno:
            return kFileExists;
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return kDiskFull;
        case EACCES:
        case EPERM:
        case EEXIST:
        case EISDIR:
        case ENOTEMPTY:
        case EMLINK:
        // On Linux EOPNOTSUPP has the value of ENOTSUP, and EWOULDBLOCK that of EAGAIN, so adding
        // either as a case would be a duplicate label and not compile.
        case ENOTSUP:
        case ENODATA:
        case EOVERFLOW:
        case ENOSYS:
        case EAGAIN:
        case EINTR:
        case EPIPE:
        case ESTALE:
        case ENOEXEC:
        case ECHILD:
        case ESRCH:
        case E2BIG:
        case ERANGE:
        case EFAULT:
        case ESPIPE:
        case ETIMEDOUT:
        case ECONNRESET:
        case ENOTCONN:
        case EREMOTEIO:
        case EBADMSG:
        case EUCLEAN:
            return kAccessDenied;
        default:
            return kGeneralFailure;
    }
}

// Several codes share one errno, so the exact code can't be recovered from the result. A code
// without a case, such as kWriteFault or kGeneralFailure, gives EIO.
int errno_from_error(int code) {
    switch (code) {
        case kOk:
            return 0;
        case kAccessDenied:
        case kSharingViolation:
        case kLockViolation:
            return EACCES;
        case kFileNotFound:
        case kPathNotFound:
        case kInvalidDrive:
        case kNotReady:
            return ENOENT;
        case kTooManyOpenFiles:
            return EMFILE;
        case kInvalidHandle:
            return EBADF;
        case kNotEnoughMemory:
            return ENOMEM;
        case kFileExists:
            return EEXIST;
        case kNotSameDevice:
            return EXDEV;
        case kWriteProtect:
            return EROFS;
        case kDiskFull:
            return ENOSPC;
        case kInvalidParameter:
        case kInvalidFunction:
            return EINVAL;
        default:
            return EIO;
    }
}

// On success errno keeps its earlier value, as C-library calls commonly leave it.
int clib_result(int code) {
    if (code == kOk) return 0;
    errno = errno_from_error(code);
    return -1;
}

}  // namespace host
