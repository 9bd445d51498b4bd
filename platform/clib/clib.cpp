// The C-library functions of both builds, over the host layer.
#include "platform/clib/clib.h"

#include "platform/host/core/causes.h"
#include "platform/host/core/errors.h"
#include "platform/host/entries/attributes.h"
#include "platform/host/entries/fileops.h"
#include "platform/host/lookup/drives.h"
#include "platform/host/lookup/paths.h"
#include "platform/host/process/messages.h"
#include "platform/host/process/output.h"
#include "platform/host/process/spawn.h"
#include "platform/host/process/system.h"
#include "platform/host/process/threads.h"
#include "platform/host/searches/listings.h"

namespace clib {

// A run that could not be started comes back as -1 whatever its cause; otherwise the host's status
// is passed on unchanged.
int system(const char* interpreter, const char* line) {
    host::OrErrno<int> status = host::run_interpreter(interpreter, line);
    return status.ok() ? *status : -1;
}

namespace {

// A call the program reports the failure of, with its cause (causes.h).
template <typename Call>
int reported(Call&& call) {
    // observed_call runs the call and notes how it ended for failure_cause; clib_result then turns
    // that end into 0, or -1 with errno. The kind is kNewWork for deletes too, whereas interrupt
    // 21h counts its delete as clean-up, which leaves an earlier failure's cause standing.
    return host::clib_result(host::observed_call(host::CallKind::kNewWork, call));
}

}  // namespace

int remove(const char* path) {
    // The null test sits inside the lambda, so a null path is an observed failure too and not just
    // an errno. Naming CallEnd gives both arms of the conditional one type.
    return reported([&] { return path != nullptr ? host::CallEnd(host::remove_file(path)) : host::kPathNotFound; });
}

int rmdir(const char* path) {
    return reported([&] { return path != nullptr ? host::CallEnd(host::remove_dir(path)) : host::kPathNotFound; });
}

int rename(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) return host::clib_result(host::kPathNotFound);
    // Unlike remove, rmdir and mkdir, this doesn't go through reported: a failure shows in errno,
    // and failure_cause isn't told of it here.
    return host::clib_result(host::code_of(host::rename_entry(from, to)));
}

int default_mode(const char* path) {
    if (path == nullptr) return host::clib_result(host::kPathNotFound);
    return host::clib_result(host::code_of(host::give_default_mode(path)));
}

int isatty(int handle) { return handle == 0 && host::stdin_is_terminal() ? 1 : 0; }

int getpid() { return host::process_id(); }
bool process_exists(int pid) { return host::process_runs(pid); }

int mkdir(const char* path) {
    return reported([&] { return path != nullptr ? host::CallEnd(host::make_dir(path)) : host::kPathNotFound; });
}

bool same_entry(const char* a, const char* b) {
    return a != nullptr && b != nullptr && host::same_entry(a, b);
}

const char* failure_cause() { return host::last_failure_cause(); }

const char* drive_map_error() { return host::drive_map_error(); }
std::string drive_map_text() { return host::drive_map_text(); }
std::string host_folder_text(std::string_view argument) { return host::host_folder_text(argument); }
const char* thread_setting_error() { return host::thread_setting_error(); }
const char* keep_setting_error() { return host::kept_setting_error(); }

void set_break_handler(void (*handler)(int), const char* end_line) {
    // The end line is set before either handler goes in, since a signal can arrive as soon as one
    // is installed.
    host::set_abrupt_end_message(end_line);
    host::install_break_handler(handler);
    host::install_end_handler(handler);
}

void guard_output() { host::guard_output(); }

void write_stdout_by_lines() { host::write_stdout_by_lines(); }

std::string shown(std::string_view text) { return host::shown(text); }

int stdout_error() { return host::stdout_error(); }

const PassedOver& passed_over() { return host::passed_over(); }

bool stdout_reader_gone() { return host::stdout_reader_gone(); }


// isatty answers 0 for handle 2 whatever it is, so standard error is asked about here.
bool stderr_is_terminal() { return host::stderr_is_terminal(); }
std::uint64_t clock_ms() { return host::monotonic_ms(); }
std::uint64_t progress_after_ms() { return host::progress_after_ms(); }

}  // namespace clib
