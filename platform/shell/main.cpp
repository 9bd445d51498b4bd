// The command interpreter stand-in, built as cmd.exe and command.com: the
// program that both builds' system() starts, with "/c" and one command
// line, as COMMAND.COM and CMD.EXE are started.
//
//   cmd.exe [switches] /C LINE...
//
// Everything after /C (also glued to it, as in "/Cecho") is the line, the
// arguments joined by single blanks: callers may pass the line whole or
// in pieces. Switches before /C (/Q, /D, /E:nnnn, ...) are passed over.
// The line is run once (run.h) and its status is the interpreter's exit
// status. After Ctrl-Break the interpreter waits for the programs it
// started, which share its process group and so got the break too, and
// then ends by SIGINT itself, so the program that started it sees the
// break (a shell reports that as 130).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/host/lookup/drives.h"
#include "platform/shell/io.h"
#include "platform/shell/run.h"

namespace {

// Descriptors 0, 1 and 2 are open, on /dev/null where the caller left
// them closed, so that no file opened here becomes a standard stream.
void ensure_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

// The line after /C; false when there is no /C.
bool command_line(int argc, char** argv, std::string& line) {
    int i = 1;
    for (; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a.size() >= 2 && a[0] == '/' && (a[1] == 'c' || a[1] == 'C')) break;
    }
    if (i >= argc) return false;
    line = std::string_view(argv[i]).substr(2);
    for (++i; i < argc; ++i) {
        if (!line.empty()) line += ' ';
        line += argv[i];
    }
    // A line handed over with its line end, or from a DOS text file.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::size_t start = line.find_first_not_of(" \t");
    line.erase(0, start == std::string::npos ? line.size() : start);
    // "@" in front keeps a batch line from being echoed; nothing is echoed here.
    if (!line.empty() && line[0] == '@') line.erase(0, 1);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    ensure_standard_streams();
    shell::set_program_name(argc > 0 ? argv[0] : nullptr);
    shell::install_signal_handlers();

    std::string line;
    if (!command_line(argc, argv, line)) {
        shell::message("Usage: " + shell::program_name() + " /C command-line");
        shell::message("This interpreter runs one command line and has no prompt of its own.");
        return 1;
    }
    if (const char* error = host::drive_map_error()) {
        shell::message(shell::program_name() + ": " + error);
        return 1;
    }
    int status = shell::run_line(line);
    if (shell::interrupted) shell::exit_interrupted();
    return status;
}
