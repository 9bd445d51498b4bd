// Why a call failed, beyond its system code.
//
// The systems' codes are coarse: access denied answers a read-only file,
// a hidden one, a directory, a drive's current directory and a directory
// that isn't empty alike. So the failure that the host layer gives says
// more (result.h): the systems' meaning of a refusal, or what the host
// said. The stand-ins keep that of the last call that failed, for the
// program to add to its message.
//
// A call of a stand-in whose failures the program reports begins with
// begin_call and, when it fails, ends with end_failed_call, given its code
// and the failure that gave the code: that failure's cause becomes the
// cause of the last failure, the code's own meaning where no failure of
// the host layer gave it. A call that succeeds leaves the last cause as
// it is, so that the closes and removals that clean up after a failed
// copy keep it; a call that begins new work forgets it.
//
// All of it is a store or two per call, no system call and no allocation,
// and it is kept per thread.
#pragma once

#include "platform/host/core/errors.h"
#include "platform/host/core/result.h"

namespace host {

// What kind of call begins.
enum class CallKind {
    kNewWork,  // opens, reads, writes, removals the program asked for
    kCleanup,  // closes and removals that may follow a failure
};

// A call of a stand-in begins: new work forgets the last failure's cause.
void begin_call(CallKind kind);

// How a call of a stand-in ends: its system's code (0 for success) and,
// where a failure of the host layer gave that code, the failure.
struct CallEnd {
    int code = 0;
    bool by_layer = false;  // why gave the code
    Failure why{};
    CallEnd() = default;
    CallEnd(int code_given) : code(code_given) {}
    CallEnd(const Failure& f) : code(code_of(f)), by_layer(true), why(f) {}
    template <typename T>
    CallEnd(const OrErrno<T>& r) {
        if (!r.ok()) *this = CallEnd(r.why());
    }
};

// The call in progress ends, failed as end says.
void end_failed_call(const CallEnd& end);

// Runs call, which gives a CallEnd, as one call of a stand-in: its code.
template <typename Call>
int observed_call(CallKind kind, Call&& call) {
    begin_call(kind);
    CallEnd end = call();
    if (end.code != 0) end_failed_call(end);
    return end.code;
}

// A failure that the system's interface reports as none, such as a write
// that a full disk cuts short: its host errno is the last failure's cause
// at once.
void note_unreported_failure(int err);

// The last failure's cause in words: a systems' meaning ("read-only") or
// the host's words ("No space left on device"); nullptr when no call has
// failed since new work last began. Valid until the next call of a
// stand-in.
const char* last_failure_cause();

}  // namespace host
