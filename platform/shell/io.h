// Output, messages and Ctrl-Break for the interpreter.
//
// Messages go to standard error, as CMD.EXE writes them (COMMAND.COM
// wrote most of its own to standard output, where a redirection would
// catch them in the file it makes): "File not found - NAME". What a
// command produces, ECHO's text, TYPE's file and COPY's count, goes to
// standard output. Everything is written with write(2) as it comes, so
// nothing waits in a buffer while a child program writes too.
#pragma once

#include <csignal>
#include <string>
#include <string_view>

namespace shell {

// Set when SIGINT (Ctrl-Break) has come.
extern volatile std::sig_atomic_t interrupted;

// Installs the SIGINT handler that sets interrupted (unless SIGINT was
// ignored when the interpreter started: then it stays ignored, for its
// children too), and ignores SIGPIPE, which the children get back.
void install_signal_handlers();

// Ends the process as interrupted: by SIGINT itself, so that the program
// that ran the interpreter sees its command ended by Ctrl-Break.
[[noreturn]] void exit_interrupted();

// The name the interpreter was started by ("cmd.exe", "command.com").
void set_program_name(const char* argv0);
const std::string& program_name();

enum class Written { kOk, kReaderGone, kFailed, kInterrupted };

// Writes all of text to fd. A reader that closed its pipe ends the output
// quietly (kReaderGone); any other failure is reported on standard error.
Written write_all(int fd, std::string_view text);

// Whether writing to fd has failed while the interpreter ran (a write_all
// that gave kFailed, or a failure told by note_output_failed): the file a
// redirection opened as fd then holds only part of what its command wrote.
bool output_failed(int fd);
void note_output_failed(int fd);

// A message line on standard error: text alone, or "text - name".
void message(std::string_view text);
void message(std::string_view text, std::string_view name);

// The message the systems give for a code (errors.h), for the DOS path
// that caused it: "File not found", "Path not found", "Access denied",
// "Invalid drive", ...
std::string code_text(int code, std::string_view dos_path = {});

}  // namespace shell
