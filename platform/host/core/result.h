// What a host call that can fail returns: a value, or the errno of why
// there is none (for a call that gives nothing, success or that errno).
//
// It is the whole error convention of the host layer: no code of either
// system, no errno set beside a result, no -1 or nullptr to test. The
// errno is what the host said (failure), or what this layer decided
// without the host failing (verdict): EACCES for a refusal, ENOENT for a
// missing last name, ENOTDIR for a missing directory on the way, ENODEV
// for a drive the map doesn't name, ENXIO for one that can't be examined.
// Only what the host said is the host's cause of a failure (causes.h): a
// verdict's cause is what this layer noted, or its code's own meaning.
// The stand-ins turn it into their system's code in one place (code_of,
// errors.h). A failure always holds a nonzero errno. It costs what an int
// beside the value costs: no allocation, no exception.
#pragma once

#include <cerrno>
#include <utility>

namespace host {

// A failure of any result type: `return failure(errno);`.
struct Failure {
    int err = EIO;
    bool by_host = true;  // false for a verdict of this layer
};
inline Failure failure(int err) { return Failure{err != 0 ? err : EIO, true}; }
inline Failure verdict(int err) { return Failure{err != 0 ? err : EIO, false}; }

template <typename T>
class [[nodiscard]] OrErrno {
public:
    OrErrno(T value) : value_(std::move(value)) {}
    OrErrno(Failure f) : value_(), err_(f.err != 0 ? f.err : EIO), by_host_(f.by_host) {}
    static OrErrno failed(int err) { return OrErrno(failure(err)); }

    bool ok() const { return err_ == 0; }
    explicit operator bool() const { return ok(); }
    int error() const { return err_; }
    // The failure as it was given, for passing on; meaningless when ok().
    Failure why() const { return Failure{err_, by_host_}; }
    T& operator*() { return value_; }
    const T& operator*() const { return value_; }
    T* operator->() { return &value_; }
    const T* operator->() const { return &value_; }
    T take() { return std::move(value_); }

private:
    T value_;
    int err_ = 0;
    bool by_host_ = true;
};

// Success, or the errno of the failure.
template <>
class [[nodiscard]] OrErrno<void> {
public:
    OrErrno() = default;
    OrErrno(Failure f) : err_(f.err != 0 ? f.err : EIO), by_host_(f.by_host) {}
    static OrErrno failed(int err) { return OrErrno(failure(err)); }

    bool ok() const { return err_ == 0; }
    explicit operator bool() const { return ok(); }
    int error() const { return err_; }
    Failure why() const { return Failure{err_, by_host_}; }

private:
    int err_ = 0;
    bool by_host_ = true;
};

using Status = OrErrno<void>;

// The result of a POSIX call that returns -1 and sets errno on failure.
inline Status status_of(int rc) { return rc < 0 ? Status(failure(errno)) : Status(); }

}  // namespace host
