#pragma once

// Starts tests/fixtures/wake_bus.py (mock logind on a private "system" bus, mock
// GNOME session manager and PowerManagement on a private "session" bus) and points
// this process's DBUS_SYSTEM_BUS_ADDRESS / DBUS_SESSION_BUS_ADDRESS at them while alive.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace test {

class WakeBus {
 public:
  // `args`: "--logind MODE", "--gnome MODE", "--pm MODE" (see the fixture).
  explicit WakeBus(const std::vector<std::string>& args) {
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> argv = {PT_PYTHON3, PT_FIXTURES "/wake_bus.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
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
    if (rc != 0) throw std::runtime_error("cannot start the bus fixture");
    save("DBUS_SYSTEM_BUS_ADDRESS", saved_system_);
    save("DBUS_SESSION_BUS_ADDRESS", saved_session_);
    for (;;) {
      auto line = read_line();
      if (!line) throw std::runtime_error("the bus fixture did not start");
      if (*line == "ready") break;
      if (line->starts_with("system ")) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", line->substr(7).c_str(), 1);
      if (line->starts_with("session ")) ::setenv("DBUS_SESSION_BUS_ADDRESS", line->substr(8).c_str(), 1);
    }
  }

  ~WakeBus() {
    restore("DBUS_SYSTEM_BUS_ADDRESS", saved_system_);
    restore("DBUS_SESSION_BUS_ADDRESS", saved_session_);
    if (in_ >= 0) ::close(in_);  // end of commands: the fixture stops its mocks and buses
    int status = 0;
    for (int i = 0; i < 250 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::poll(nullptr, 0, 20);
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  WakeBus(const WakeBus&) = delete;
  WakeBus& operator=(const WakeBus&) = delete;

  // The answer lines of one command, without the closing "end".
  std::vector<std::string> command(const std::string& cmd) {
    const std::string text = cmd + "\n";
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {"error lost"};
    std::vector<std::string> lines;
    while (auto line = read_line()) {
      if (*line == "end") return lines;
      lines.push_back(*line);
    }
    lines.push_back("error lost");
    return lines;
  }
  // The calls a mock ("logind", "gnome", "pm") received: "METHOD ARG ARG ...".
  std::vector<std::string> calls(const std::string& mock) { return command("calls " + mock); }
  // logind inhibitors whose descriptor is still open.
  int held() {
    auto lines = command("held");
    return lines.size() == 1 && lines[0].starts_with("held ") ? std::stoi(lines[0].substr(5)) : -1;
  }
  // Waits (at most 10 s) until logind holds `n` inhibitors; the mock notices a
  // closed descriptor on its own loop, a moment after the close.
  bool wait_held(int n) {
    for (int i = 0; i < 500; ++i) {
      if (held() == n) return true;
      ::poll(nullptr, 0, 20);
    }
    return false;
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
  static void save(const char* name, std::optional<std::string>& slot) {
    if (const char* v = std::getenv(name)) slot = v;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) {
    if (slot) {
      ::setenv(name, slot->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::optional<std::string> saved_system_;
  std::optional<std::string> saved_session_;
};

}  // namespace test
