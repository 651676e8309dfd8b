#pragma once

// Starting a copy of the program inside the desktop user's session from a root
// process. The child gets the user's ids and groups and an environment made of
// an explicit allow-list only; nothing of root's own environment leaks into it.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fd.h"
#include "wyq_common/error.h"

namespace platform::linux {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// A child process this process started and owns. Killing and waiting go through
// its pidfd, so a recycled process id is never hit.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  ChildProcess(ChildProcess&&) noexcept = default;
  ChildProcess& operator=(ChildProcess&&) noexcept = default;

  pid_t pid() const { return pid_; }
  bool exited() const { return exited_; }
  int status() const { return status_; }
  // SIGKILL; nothing to do (and success) once the child has been collected.
  wyq_common::Result<void> kill();
  // Collects the child when it has ended; true then. Never blocks.
  wyq_common::Result<bool> try_wait();
  // Waits at most `limit` for the child to end and collects it; true when it did.
  wyq_common::Result<bool> wait_for(std::chrono::milliseconds limit);
  // Blocks until the child ends.
  wyq_common::Result<void> wait();

 private:
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  bool exited_ = false;
  int status_ = 0;
};

// Starts `argv` (argv[0] an absolute path) with exactly the environment `env`;
// standard streams are inherited, except standard input when `input` is given:
// the child then reads exactly those bytes.
wyq_common::Result<ChildProcess> spawn_child(const std::vector<std::string>& argv, const EnvList& env,
                                             std::optional<std::string_view> input = std::nullopt);

// The read end of a pipe that holds `input` (at most one pipe buffer, 4096 bytes)
// and whose write end is closed: a child's standard input that never blocks its
// parent. Both ends are close-on-exec.
wyq_common::Result<UniqueFd> stdin_pipe_with(std::string_view input);

// [A-Za-z_][A-Za-z0-9_]*
bool is_valid_env_name(std::string_view name);

// What a program started in the desktop user's session needs of this process's
// environment (its display, X authority, Wayland display and session bus), then
// each of `also` that is set; nothing else of a root process's environment.
EnvList desktop_session_env(const std::vector<std::string>& also = {});

// The active desktop user (uid, name): the root service's cache, else the seat0 session.
std::pair<std::string, std::string> active_uid_and_name();

// The program and environment that start `exe args` as a user: the ids are taken
// from the user database for the name and must agree with `uid`.
struct UserCommand {
  std::vector<std::string> argv;
  EnvList env;
};
struct UserCommandInput {
  std::string uid;
  std::string username;
  std::string exe;
  std::vector<std::string> args;
  EnvList extra;  // later pairs replace earlier ones of the same name
};
wyq_common::Result<UserCommand> user_command(const UserCommandInput& input);

// Starts the program's own executable with `args` as `user` (the active user when
// none is given), with the runtime directory and `extra` in its environment.
wyq_common::Result<ChildProcess> run_as_user(const std::vector<std::string>& args,
                                             std::optional<std::pair<std::string, std::string>> user,
                                             const EnvList& extra,
                                             std::optional<std::string_view> input = std::nullopt);

}  // namespace platform::linux
