// Processes of the own executable: found through the platform layer, started with argv.

#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/processes.h"
#include "platform/appimage.h"
#include "platform/processes.h"

extern char** environ;

namespace common {

std::vector<pid_t> find_own_processes(std::string_view arg, std::optional<uid_t> uid) {
  auto self = platform::current_exe();
  if (!self) return {};
  return platform::find_processes_of_exe(*self, arg, uid);
}

bool is_other_instance_running(std::string_view arg, bool same_user) {
  std::optional<uid_t> uid;
  if (same_user) uid = ::geteuid();
  return !find_own_processes(arg, uid).empty();
}

wyq_common::Result<pid_t> spawn_self(const std::vector<std::string>& args) {
  // Through the AppImage launcher when running from one, so the child gets its environment.
  std::string program;
  if (auto appimage = platform::appimage_launcher()) {
    program = std::move(*appimage);
  } else if (auto exe = platform::current_exe()) {
    program = *exe;
  } else {
    return wyq_common::make_error("Failed to find the executable");
  }
  std::vector<char*> argv;
  argv.push_back(program.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return wyq_common::make_error(std::string("Failed to start ") + program + ": " + std::strerror(rc));
  return pid;
}

}  // namespace common
