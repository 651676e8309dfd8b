#include "platform/processes.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/file_read.h"

namespace platform {
namespace {

std::string& root_slot() {
  static std::string root = "/proc";
  return root;
}

}  // namespace

const std::string& proc_root() { return root_slot(); }
void set_proc_root(std::string root) { root_slot() = std::move(root); }

std::optional<std::string> current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink(proc_root() + "/self/exe", ec);
  if (ec) return std::nullopt;
  return p.string();
}

std::vector<std::string> process_arguments(pid_t pid) {
  // The kernel caps an argument vector far below this.
  constexpr size_t kMaxArguments = 8 * kMiB;
  const std::string raw =
      read_regular_file(proc_root() + "/" + std::to_string(pid) + "/cmdline", kMaxArguments).value_or("");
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

std::string canonical_exe(pid_t pid) {
  const std::string link = proc_root() + "/" + std::to_string(pid) + "/exe";
  std::error_code ec;
  auto resolved = std::filesystem::canonical(link, ec);
  if (!ec) return resolved.string();
  auto reported = std::filesystem::read_symlink(link, ec);
  return ec ? std::string() : reported.string();
}

std::optional<pid_t> process_session_id(pid_t pid) {
  constexpr size_t kMaxStat = 64 * 1024;
  const auto stat = read_regular_file(proc_root() + "/" + std::to_string(pid) + "/stat", kMaxStat);
  if (!stat) return std::nullopt;
  // "pid (comm) state ppid pgrp session ...": comm may hold spaces and parentheses.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const char* p = stat->c_str() + close + 1;
  for (int field = 3; field <= 6; ++field) {
    while (*p == ' ') ++p;
    if (field == 6) {
      char* end = nullptr;
      errno = 0;
      const long value = std::strtol(p, &end, 10);
      if (end == p || errno != 0 || (*end != ' ' && *end != '\0')) return std::nullopt;
      return static_cast<pid_t>(value);
    }
    while (*p != ' ' && *p != '\0') ++p;
  }
  return std::nullopt;
}

std::vector<ProcessInfo> process_snapshot() {
  std::vector<ProcessInfo> out;
  DIR* dir = ::opendir(proc_root().c_str());
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    ProcessInfo info;
    info.pid = static_cast<pid_t>(pid);
    info.exe = canonical_exe(info.pid);
    info.args = process_arguments(info.pid);
    info.session = process_session_id(info.pid);
    struct stat st {};
    if (::stat((proc_root() + "/" + e->d_name).c_str(), &st) == 0) info.uid = st.st_uid;
    out.push_back(std::move(info));
  }
  ::closedir(dir);
  return out;
}

}  // namespace platform

namespace platform::linux {
namespace {

// The executable of `pid` is `exe` (also after the file was replaced on disk).
bool runs_exe(const std::string& pid_dir, const std::string& exe) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(pid_dir + "/exe", ec);
  if (ec) return false;
  const std::string t = target.string();
  return t == exe || t == exe + " (deleted)";
}

bool is_server_of(pid_t pid, const std::string& exe) {
  if (!runs_exe(proc_root() + "/" + std::to_string(pid), exe)) return false;
  auto args = process_arguments(pid);
  return args.size() >= 2 && args[1] == "--server";
}

}  // namespace

void kill_server_processes() {
  auto self = current_exe();
  if (!self) return;
  std::string exe = *self;
  if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
  const pid_t me = ::getpid();
  DIR* dir = ::opendir(proc_root().c_str());
  if (!dir) return;
  std::vector<pid_t> pids;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid > 0 && *end == '\0' && pid != me) pids.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  for (pid_t pid : pids) {
    if (!is_server_of(pid, exe)) continue;
    // Holding a pidfd pins the process: checked again through it, then signalled.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
      if (is_server_of(pid, exe)) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
      ::close(pidfd);
    } else if (errno == ENOSYS) {
      ::kill(pid, SIGKILL);
    }
  }
}

}  // namespace platform::linux
