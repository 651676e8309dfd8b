#pragma once

// xclip as another program on a test's X display: it takes the clipboard with a
// text, and reads what the clipboard holds. Ends the xclips it started.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/command.h"

extern char** environ;

namespace test_support {

class Xclip {
 public:
  static constexpr const char* kPath = "/usr/bin/xclip";
  static bool available() { return ::access(kPath, X_OK) == 0; }

  Xclip() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pt-xclip-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
  }
  ~Xclip() {
    for (pid_t p : pids_) {
      ::kill(p, SIGTERM);
      int st = 0;
      ::waitpid(p, &st, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  Xclip(const Xclip&) = delete;
  Xclip& operator=(const Xclip&) = delete;

  // Takes the clipboard with `content`; true once xclip serves it.
  bool set(const std::string& content, const std::string& target = "UTF8_STRING") {
    const auto file = dir_ / ("in" + std::to_string(pids_.size()));
    std::ofstream(file, std::ios::binary) << content;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {kPath, "-quiet", "-selection", "clipboard", "-t", target, "-i", file.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, kPath, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    pids_.push_back(pid);
    return wait_for(content, target);
  }
  // What the clipboard holds as `target`; nothing when xclip reads nothing.
  static std::optional<std::string> get(const std::string& target = "UTF8_STRING") {
    auto r = platform::run_program(kPath, {"-selection", "clipboard", "-t", target, "-o"});
    if (!r || !r->exit_ok) return std::nullopt;
    return r->out;
  }
  // True once the clipboard holds `content`, within `limit`.
  static bool wait_for(const std::string& content, const std::string& target = "UTF8_STRING",
                       std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (get(target) == content) return true;
    }
    return false;
  }

 private:
  std::filesystem::path dir_;
  std::vector<pid_t> pids_;
};

}  // namespace test_support
