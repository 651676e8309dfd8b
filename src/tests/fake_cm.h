#pragma once

// Starts tests/fixtures/fake_cm.py, a connection manager listening on a "_cm"
// socket, and talks to it: JSON commands out, JSON events back (see the fixture).
// Events that a wait passes over stay queued for later waits, in order.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <optional>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace test {

class FakeCm {
 public:
  using Json = nlohmann::json;

  explicit FakeCm(const std::string& socket_path) {
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args = {PT_PYTHON3, std::string(PT_FIXTURES) + "/fake_cm.py", socket_path};
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, PT_PYTHON3, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    out_ = out[0];
    in_ = in[1];
    if (rc != 0) throw std::runtime_error("cannot start the fake connection manager");
    if (event("ready", std::chrono::seconds(20)).value("ev", "") != "ready") {
      throw std::runtime_error("the fake connection manager did not start");
    }
  }

  ~FakeCm() {
    if (in_ >= 0) ::close(in_);  // end of commands: the fixture removes its socket and ends
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::poll(nullptr, 0, 20);
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  FakeCm(const FakeCm&) = delete;
  FakeCm& operator=(const FakeCm&) = delete;

  pid_t pid() const { return pid_; }

  // Carries out one command; its "sent" event, or an "error" / "lost" one.
  Json call(Json cmd) {
    const std::string text = cmd.dump() + "\n";
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return Json{{"ev", "lost"}};
    return wait([](const Json& e) { return e["ev"] == "sent" || e["ev"] == "error"; });
  }

  // The first queued or coming event that `match` accepts; {"ev":"lost"} after `limit`.
  Json wait(const std::function<bool(const Json&)>& match,
            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (size_t seen = 0;;) {
      for (; seen < inbox_.size(); ++seen) {
        if (match(inbox_[seen])) {
          Json found = std::move(inbox_[seen]);
          inbox_.erase(inbox_.begin() + static_cast<std::ptrdiff_t>(seen));
          return found;
        }
      }
      auto next = line(deadline);
      if (!next) return Json{{"ev", "lost"}};
      auto parsed = Json::parse(*next, nullptr, false);
      inbox_.push_back(parsed.is_discarded() ? Json{{"ev", "garbled"}, {"text", *next}} : std::move(parsed));
    }
  }
  Json event(const std::string& ev, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return wait([&](const Json& e) { return e.value("ev", "") == ev; }, limit);
  }
  // The next Data value the manager received, as JSON; null when none came.
  Json data(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto e = event("data", limit);
    return e.value("data", Json());
  }
  // Events received but not waited for yet.
  const std::deque<Json>& pending() const { return inbox_; }

 private:
  std::optional<std::string> line(std::chrono::steady_clock::time_point deadline) {
    while (true) {
      const auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string out = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return out;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string buf_;
  std::deque<Json> inbox_;
};

}  // namespace test
