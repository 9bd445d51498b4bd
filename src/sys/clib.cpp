// System services that both builds serve alike, through the C-library
// functions that their stand-ins share.
#include "sys/sys.h"

#include <cerrno>
#include <cstring>

#include "platform/clib/clib.h"

namespace ramix::sys {

const char* failcause() { return clib::failure_cause(); }

int remove(const char* path) { return clib::remove(path); }
int rmdir(const char* path) { return clib::rmdir(path); }
int rename(const char* from, const char* to) { return clib::rename(from, to); }

int defaultmode(const char* path) { return clib::default_mode(path); }
int mkdir(const char* path) { return clib::mkdir(path); }

bool sameentry(const char* a, const char* b) { return clib::same_entry(a, b); }

bool interactive() { return clib::isatty(0) != 0; }

int getpid() { return clib::getpid(); }
bool running(int pid) { return clib::process_exists(pid); }

// Copies the library's running counts one by one into a snapshot, which later searches don't
// change. A new kind needs both a field in passedcounts and a line here; without the line its
// count would stay 0.
passedcounts passedover() {
    const clib::PassedOver& counted = clib::passed_over();
    passedcounts out;
    out.links = counted.links;
    out.fifos = counted.fifos;
    out.devices = counted.devices;
    out.sockets = counted.sockets;
    out.foreignnames = counted.foreign_names;
    out.caseclashes = counted.case_clashes;
    out.unreaddirs = counted.unread_dirs;
    return out;
}

std::string drivemap() { return clib::drive_map_text(); }
std::string hostfolder(const char* argument) { return clib::host_folder_text(argument); }

// The first complaint found is the one returned: with both the drive map and the thread setting
// wrong, only the map is told. The last answer is passed on as it is, so its nullptr means that
// all three were in order.
const char* startuperror() {
    if (const char* map = clib::drive_map_error()) return map;
    if (const char* threads = clib::thread_setting_error()) return threads;
    return clib::keep_setting_error();
}
void onbreak(void (*handler)(int), const char* endline) { clib::set_break_handler(handler, endline); }

void guardoutput() { clib::guard_output(); }
void linebyline() { clib::write_stdout_by_lines(); }
std::string shown(std::string_view text) { return clib::shown(text); }

// A remembered error of 0 or EPIPE gives nullptr. strerror may reuse its text buffer, so use or
// copy the result before strerror is called again.
const char* outputerror() {
    int err = clib::stdout_error();
    return err != 0 && err != EPIPE ? std::strerror(err) : nullptr;
}

// Tests the same remembered error as outputerror, so one error is never reported by both.
bool outputclosed() { return clib::stdout_error() == EPIPE; }

bool readergone() { return clib::stdout_reader_gone(); }

bool errterminal() { return clib::stderr_is_terminal(); }
std::uint64_t msclock() { return clib::clock_ms(); }
std::uint64_t progressafter() { return clib::progress_after_ms(); }

}  // namespace ramix::sys
