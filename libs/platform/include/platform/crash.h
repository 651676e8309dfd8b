#pragma once

// The crash handler and the system message box.
//
// Inside the signal only async-signal-safe work is done: the signal and the raw
// stack are written to standard error, the stack is handed to a reporter process
// started with execve, the crash callback runs, and the signal is raised again
// so the process ends with a failure status. The reporter (a fresh process, so
// no lock of the crashed one is held) looks for driver marks on the stack, saves
// the options through the installed setter, logs the record and shows the message.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "wyq_common/error.h"

namespace platform {

// Runs in the crashed process after the stack was handed on; it must not wait
// for locks the crashed thread may hold. A watchdog ends the process when it hangs.
// Process-wide: the signal handler it runs in can be handed no parameter.
using CrashCallback = void (*)();
void set_crash_callback(CrashCallback callback);

// Stores one option for the next start (the program's option store); used by the reporter.
using CrashOptionSetter = std::function<void(const std::string& key, const std::string& value)>;
void set_crash_option_setter(CrashOptionSetter setter);

// The reporter program and its first arguments; the handler appends the signal
// number and gives the stack text on standard input. Empty: no reporter.
void set_crash_reporter(std::vector<std::string> argv);

// Installs the handler for SIGSEGV on an alternate stack (of the calling thread),
// so a stack overflow is reported too.
void install_crash_handler();
[[noreturn]] void crash_signal_handler(int sig);

struct CrashVerdict {
  bool software_render = false;  // a graphics-driver mark was found
  bool disable_hwcodec = false;  // a hardware-codec mark was found
  std::string message;           // the crash message; empty when nothing matched
};
CrashVerdict check_crash_stack(const std::vector<std::string>& names);
// Symbol names of the lines that backtrace_symbols_fd writes, demangled.
std::vector<std::string> parse_stack_names(std::string_view stack_text);
// The reporter's work: options, log record, message box.
void report_crash(int sig, const std::vector<std::string>& names);
// The reporter's entry: reads the stack from `fd` and reports it. Returns the exit status.
int run_crash_reporter(int sig, int fd);

// Shows `text` through the first desktop message tool that can be started.
wyq_common::Result<void> show_system_message(std::string_view text);

}  // namespace platform
