#pragma once

// Running other programs: always through an argument vector with an absolute path;
// the shell only for constant command lines.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "wyq_common/error.h"

namespace platform {

struct ProgramOutput {
  std::string out;
  bool exit_ok = false;
};

// Runs programs; the seam where tests record or replay what a command prints.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // `path` must be absolute; `args` follow the program name. Collects standard output;
  // fails when the program cannot be started.
  virtual wyq_common::Result<ProgramOutput> run(const std::string& path, const std::vector<std::string>& args) = 0;
  // Starts a program that runs on by itself (standard streams inherited, not
  // waited for); the real runner reaps it in the background. `path` must be absolute.
  virtual wyq_common::Result<pid_t> start(const std::string& path, const std::vector<std::string>& args);
};

// The runner in use: the real one unless a test installed another.
CommandRunner& command_runner();
// Installs `runner` (not owned) for the process; nullptr restores the real one.
void set_command_runner(CommandRunner* runner);

// The same as command_runner().run(path, args).
wyq_common::Result<ProgramOutput> run_program(const std::string& path, const std::vector<std::string>& args);
// The same as command_runner().start(path, args).
wyq_common::Result<pid_t> start_program(const std::string& path, const std::vector<std::string>& args);
// Runs a constant command line through the shell; never pass outside values here.
wyq_common::Result<std::string> run_shell_command(std::string_view command_line);
// The path under which to run a command: /bin/NAME, /usr/bin/NAME, `which NAME`, or NAME.
std::string locate_command(std::string_view name);

}  // namespace platform
