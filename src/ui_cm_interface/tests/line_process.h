#pragma once

// A child process spoken to in JSON lines: commands on its standard input, events
// read from its standard output. Lines a wait passes over stay queued for later
// waits, in order.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace cm_test {

class LineProcess {
 public:
  using Json = nlohmann::json;
  struct Line {
    std::string text;
    Json json;
  };

  LineProcess(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    ::signal(SIGPIPE, SIG_IGN);
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    std::vector<std::string> a = args, e = env;
    std::vector<char*> argv, envp;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), env.empty() ? environ : envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(in[0]);
    out_ = out[0];
    in_ = in[1];
  }
  ~LineProcess() {
    close_input();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;

  pid_t pid() const { return pid_; }

  bool send(const Json& cmd) { return send_text(cmd.dump() + "\n"); }
  bool send_text(const std::string& text) {
    return in_ >= 0 && ::write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The first queued or coming line that `match` accepts, within `limit`.
  std::optional<Line> wait(const std::function<bool(const Json&)>& match,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    for (auto it = queued_.begin(); it != queued_.end(); ++it) {
      if (match(it->json)) {
        Line l = std::move(*it);
        queued_.erase(it);
        return l;
      }
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    while (auto l = next_line(until)) {
      if (match(l->json)) return l;
      queued_.push_back(std::move(*l));
    }
    return std::nullopt;
  }
  std::optional<Line> wait_ev(const std::string& ev, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return wait([&](const Json& j) { return j.is_object() && j.value("ev", "") == ev; }, limit);
  }

  // The exit status once it ends within `limit`; -1 otherwise (then it is killed).
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      ::poll(nullptr, 0, 10);
    }
    return -1;
  }
  void kill9() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::optional<Line> next_line(std::chrono::steady_clock::time_point until) {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        Line l{buf_.substr(0, nl), {}};
        buf_.erase(0, nl + 1);
        l.json = Json::parse(l.text, nullptr, false);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (out_ < 0 || left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string buf_;
  std::deque<Line> queued_;
};

}  // namespace cm_test
