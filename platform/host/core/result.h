// What a host call that can fail returns: a value, or the failure that
// left none (for a call that gives nothing, success or that failure).
//
// It is the whole error convention of the host layer: no code of either
// system, no errno set beside a result or read after one, no -1 or
// nullptr to test. A failure holds the errno the system's code follows,
// and says whether the host said it (failure, with the name of the call
// that failed where it is given, as "openat") or this layer decided it
// without the host failing (verdict): EACCES for a refusal, ENOENT for a
// missing last name, ENOTDIR for a missing directory on the way, ENODEV
// for a drive the map doesn't name, ENXIO for one that can't be examined.
// A refusal carries the systems' meaning of it (refusal: "read-only"), a
// verdict made of a host's failure keeps what the host said (verdict_on:
// a failed flush is a write fault, whatever the host's reason). The
// stand-ins turn a failure into their system's code in one place
// (code_of, errors.h) and keep its cause for the message (causes.h). A
// failure always holds a nonzero errno. It costs what a pointer and two
// ints beside the value cost: no allocation, no exception.
#pragma once

#include <cerrno>
#include <utility>

namespace host {

// The systems' meanings of a refusal, where this layer refuses: the
// systems' codes say access denied for all of them alike.
enum class Cause : unsigned char {
    kNone,
    kReadOnly,          // "read-only"
    kHiddenOrSystem,    // "hidden or system": hidden, system, a link, a clash of names
    kNotEmpty,          // "not empty"
    kCurrentDirectory,  // "current directory of a drive"
    kDriveRoot,         // "root directory of a drive"
    kIsDirectory,       // "exists as a directory"
    kIsFile,            // "exists as a file"
};

// A failure of any result type: `return failure("openat", errno);`. Small
// enough to be returned in two registers, as a Status is.
struct Failure {
    const char* call = nullptr;   // the host call that failed, where it is named
    int err = EIO;                // the errno the system's code follows
    unsigned short host_err = 0;  // what the host said: err for its failure, its reason behind a
                                  // verdict made of one, 0 for a verdict of this layer alone
    Cause cause = Cause::kNone;   // the systems' meaning of a refusal of this layer
    // The host's failure, not this layer's verdict.
    bool by_host() const { return host_err == err; }
};
static_assert(sizeof(Failure) <= 16);
inline Failure failure(const char* call, int err) {
    if (err == 0) err = EIO;
    return Failure{call, err, static_cast<unsigned short>(err), Cause::kNone};
}
inline Failure failure(int err) { return failure(nullptr, err); }
inline Failure verdict(int err) { return Failure{nullptr, err != 0 ? err : EIO, 0, Cause::kNone}; }
// Access denied, for the cause given.
inline Failure refusal(Cause cause) { return Failure{nullptr, EACCES, 0, cause}; }
// This layer's verdict err on the host's failure f, whose errno stays the
// cause of it.
inline Failure verdict_on(const Failure& f, int err) { return Failure{f.call, err != 0 ? err : EIO, f.host_err, f.cause}; }

template <typename T>
class OrErrno;

// Success, or the failure.
template <>
class [[nodiscard]] OrErrno<void> {
public:
    OrErrno() = default;
    OrErrno(const Failure& f) : why_(f) {
        if (why_.err == 0) why_.err = EIO;
    }
    bool ok() const { return why_.err == 0; }
    explicit operator bool() const { return ok(); }
    int error() const { return why_.err; }
    // The failure as it was given, for passing on; meaningless when ok().
    const Failure& why() const { return why_; }

private:
    Failure why_{nullptr, 0, 0, Cause::kNone};
};

// The value, or the failure that left none.
template <typename T>
class [[nodiscard]] OrErrno : public OrErrno<void> {
public:
    OrErrno(T value) : value_(std::move(value)) {}
    OrErrno(const Failure& f) : OrErrno<void>(f), value_() {}
    T& operator*() { return value_; }
    const T& operator*() const { return value_; }
    T* operator->() { return &value_; }
    const T* operator->() const { return &value_; }
    T take() { return std::move(value_); }

private:
    T value_;
};

using Status = OrErrno<void>;

// The result of the POSIX call named call, which returns -1 and sets errno
// on failure: the usual way, with open_retrying (descriptors.h) for opens,
// that a host call's -1 and errno become a result.
inline Status status_of(const char* call, int rc) { return rc < 0 ? Status(failure(call, errno)) : Status(); }

}  // namespace host
