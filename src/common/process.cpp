// Processes of the own executable: found by pid through /proc, started with argv.

#include <dirent.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common.h"

extern char** environ;

namespace common {
namespace {

std::vector<std::string> cmdline_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string raw = ss.str();
  std::vector<std::string> out;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    out.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

std::vector<pid_t> find_own_processes(std::string_view arg, std::optional<uid_t> uid) {
  std::vector<pid_t> found;
  auto self = current_exe();
  if (!self) return found;
  pid_t me = ::getpid();
  DIR* dir = ::opendir("/proc");
  if (!dir) return found;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == me) continue;
    std::string base = std::string("/proc/") + e->d_name;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(base + "/exe", ec);
    if (ec || exe.string() != *self) continue;
    if (uid) {
      struct stat st{};
      if (::stat(base.c_str(), &st) != 0 || st.st_uid != *uid) continue;
    }
    auto args = cmdline_of(static_cast<pid_t>(pid));
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == arg) {
        found.push_back(static_cast<pid_t>(pid));
        break;
      }
    }
  }
  ::closedir(dir);
  return found;
}

bool is_other_instance_running(std::string_view arg, bool same_user) {
  std::optional<uid_t> uid;
  if (same_user) uid = ::geteuid();
  return !find_own_processes(arg, uid).empty();
}

wyq_common::Result<pid_t> spawn_self(const std::vector<std::string>& args) {
  // Through the AppImage launcher when running from one, so the child gets its environment.
  std::string program;
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) {
    program = appimage;
  } else if (auto exe = current_exe()) {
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
