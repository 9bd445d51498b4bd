// Why a call failed, beyond its system code.
//
// The systems' codes are coarse: access denied answers a read-only file,
// a hidden one, a directory, a drive's current directory and a directory
// that isn't empty alike. So the host layer notes the cause where it
// refuses or where the host fails it, and the stand-ins keep the cause of
// the last call that failed, for the program to add to its message.
//
// A call of a stand-in whose failures the program reports begins with
// begin_call and, when it fails, ends with end_failed_call and its code:
// what was noted for that code during the call becomes the cause of the
// last failure, the code's own meaning otherwise. A call that succeeds
// leaves the last cause as it is, so that the closes and removals that
// clean up after a failed copy keep it; a call that begins new work
// forgets it.
//
// All of it is a store or two per call, no system call and no allocation,
// and it is kept per thread: the read-ahead workers note their own.
#pragma once

#include "platform/host/core/result.h"

namespace host {

// What kind of call begins.
enum class CallKind {
    kNewWork,  // opens, reads, writes, removals the program asked for
    kCleanup,  // closes and removals that may follow a failure
};

// A call of a stand-in begins: what earlier calls noted doesn't count for
// it, and new work forgets the last failure's cause as well.
void begin_call(CallKind kind);

// The call in progress refuses with code, for the cause given.
void note_refusal(int code, Cause cause);

// The host failed the call in progress with err, which became code.
// Called for every host failure turned into a code (error_from_errno).
void note_host_error(int code, int err);

// The call in progress ends, failed with code.
void end_failed_call(int code);

// Runs call, which gives 0 or a code, as one call of a stand-in.
template <typename Call>
int observed_call(CallKind kind, Call&& call) {
    begin_call(kind);
    int rc = call();
    if (rc != 0) end_failed_call(rc);
    return rc;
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
