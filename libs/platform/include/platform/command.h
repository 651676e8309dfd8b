#pragma once

// Running other programs: always through an argument vector with an absolute path;
// the shell only for constant command lines.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "wyq_common/error.h"

namespace platform {

struct ProgramOutput {
  std::string out;
  bool exit_ok = false;
  // Standard error: collected by run_bounded alone (run sends it to /dev/null).
  std::string err;
  // How the program ended, as waitpid reports it; describe_wait_status names it.
  int wait_status = 0;
};

// The bounds of CommandRunner::run_bounded.
struct RunBounds {
  std::chrono::milliseconds timeout{1000};
  size_t max_output = size_t{1} << 20;  // bytes of standard output, and of standard error
};

// Runs programs; the seam where tests record or replay what a command prints.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // `path` must be absolute; `args` follow the program name. Collects standard output;
  // fails when the program cannot be started.
  virtual wyq_common::Result<ProgramOutput> run(const std::string& path, const std::vector<std::string>& args) = 0;
  // Like run, with standard error collected apart and the run bounded: it returns
  // when the program ends (a descendant still holding the pipes is not waited for);
  // a program still running at `bounds.timeout`, or printing more than
  // `bounds.max_output` bytes on either stream, is killed and reaped. A non-zero
  // exit is no error (exit_ok is false). `label` names the command in the errors:
  // "LABEL command: 'PATH' is not an absolute path", "LABEL command could not start:
  // WHY", "LABEL command printed more than N bytes", "LABEL command timed out after
  // 1s", "LABEL command: pipe: WHY" (or fcntl:, waitpid:). A runner that does not
  // override it answers from run, a failed run with exit status 1.
  virtual wyq_common::Result<ProgramOutput> run_bounded(const std::string& path, const std::vector<std::string>& args,
                                                        std::string_view label, const RunBounds& bounds);
  // Starts a program that runs on by itself (standard streams inherited, not
  // waited for); the real runner reaps it in the background. `path` must be absolute.
  virtual wyq_common::Result<pid_t> start(const std::string& path, const std::vector<std::string>& args);
};

// The runner in use: the real one unless a test installed another.
CommandRunner& command_runner();
// Installs `runner` (not owned) for the process; nullptr restores the real one.
void set_command_runner(CommandRunner* runner);
// Raised by every set_command_runner: answers kept from one runner are not
// given for another's.
uint64_t command_runner_generation();

// The same as command_runner().run(path, args).
wyq_common::Result<ProgramOutput> run_program(const std::string& path, const std::vector<std::string>& args);
// The same as command_runner().run_bounded(path, args, label, bounds).
wyq_common::Result<ProgramOutput> run_program_bounded(const std::string& path, const std::vector<std::string>& args,
                                                      std::string_view label, const RunBounds& bounds = {});
// A wait status in words: "1" for an exit with status 1, "signal 9" for a program
// killed by signal 9, else the status in hexadecimal.
std::string describe_wait_status(int wait_status);
// The same as command_runner().start(path, args).
wyq_common::Result<pid_t> start_program(const std::string& path, const std::vector<std::string>& args);
// Runs a constant command line through the shell; never pass outside values here.
wyq_common::Result<std::string> run_shell_command(std::string_view command_line);
// The path under which to run a command: /bin/NAME, /usr/bin/NAME, `which NAME`, or NAME.
std::string locate_command(std::string_view name);

}  // namespace platform
