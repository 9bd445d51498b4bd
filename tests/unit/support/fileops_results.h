// The file operations' results taken apart the way the tests look at
// them: the system's code, with the value put where the test keeps it. A
// failure leaves no descriptor (-1), nothing read and no status there.
#pragma once

#include <utility>

#include "platform/host/core/errors.h"
#include "platform/host/entries/fileops.h"

namespace testsupport {

inline int into(host::OrErrno<int> opened, int& fd) {
    fd = opened.ok() ? *opened : -1;
    return host::code_of(opened);
}

inline int into(host::OrErrno<host::Created> made, int& fd, bool& created) {
    fd = made.ok() ? made->fd : -1;
    created = made.ok() && made->created;
    return host::code_of(made);
}

template <typename T>
int into(host::OrErrno<T> result, T& out) {
    out = result.ok() ? result.take() : T{};
    return host::code_of(result);
}

}  // namespace testsupport
