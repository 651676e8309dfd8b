#pragma once

// The scripted desktop portal (tests/fixtures/fake_portal.py) on a private session
// bus, as a process of the test.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace test {

// The fixture process; DBUS_SESSION_BUS_ADDRESS points at its bus while alive.
class FakePortal {
 public:
  FakePortal(const std::filesystem::path& log, std::vector<std::string> args) : log_(log) {
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> argv = {PT_PYTHON3, std::string(PT_FIXTURES) + "/fake_portal.py", "--log", log.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    int out[2], in[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, PT_PYTHON3, &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    out_ = out[0];
    in_ = in[1];
    EXPECT_EQ(rc, 0);
    if (const char* v = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = v;
    while (auto line = read_line()) {
      if (*line == "ready") {
        ready_ = true;
        break;
      }
      if (line->starts_with("session ")) ::setenv("DBUS_SESSION_BUS_ADDRESS", line->substr(8).c_str(), 1);
    }
  }
  ~FakePortal() {
    if (saved_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    ::close(in_);  // end of stdin stops the portal and its bus
    int status = 0;
    for (int i = 0; i < 250 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::poll(nullptr, 0, 20);
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    ::close(out_);
  }
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  bool ready() const { return ready_; }

  // Every call the portal received, in order.
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line);
      if (j["method"] != "Get") out.push_back(j);
    }
    return out;
  }
  std::optional<nlohmann::json> call(const std::string& method) const {
    for (auto& c : calls()) {
      if (c["method"] == method) return c;
    }
    return std::nullopt;
  }

 private:
  std::optional<std::string> read_line() {
    std::string line;
    for (;;) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return std::nullopt;
      char c;
      if (::read(out_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line.push_back(c);
    }
  }

  std::filesystem::path log_;
  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
  bool ready_ = false;
  std::optional<std::string> saved_;
};

}  // namespace test
