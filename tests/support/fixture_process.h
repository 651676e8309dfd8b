#pragma once

// A child process spoken to in lines: commands on its standard input, lines read
// from its standard output (its standard error is the test's, or with `quiet`
// nowhere). Lines that a
// wait passes over stay queued for later waits, in order. The fixtures of outside
// parties (tests/fixtures/*.py) and the built programs a test drives line by line
// all run this way.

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
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace test {

class FixtureProcess {
 public:
  using Json = nlohmann::json;
  struct Line {
    std::string text;
    Json json;  // {"ev":"garbled","text":...} when the line is not JSON
  };

  // `env` empty: the test's own environment. Whether it started: started().
  explicit FixtureProcess(std::vector<std::string> args, std::vector<std::string> env = {}, bool quiet = false) {
    // A child that died must fail the test through its missing answer, not kill it.
    ::signal(SIGPIPE, SIG_IGN);
    int out[2], in[2];
    if (args.empty() || ::pipe2(out, O_CLOEXEC) != 0) return;
    if (::pipe2(in, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    if (quiet) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv, envp;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), env.empty() ? environ : envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(in[0]);
    out_ = out[0];
    in_ = in[1];
  }
  // A Python fixture of tests/fixtures with its options.
  static std::vector<std::string> python(const std::string& script, std::vector<std::string> options = {}) {
    std::vector<std::string> args = {PT_PYTHON3, std::string(PT_FIXTURES) + "/" + script};
    args.insert(args.end(), options.begin(), options.end());
    return args;
  }

  // The end of its input first, then `grace` to end by itself, then SIGKILL.
  ~FixtureProcess() { end(grace_); }
  FixtureProcess(const FixtureProcess&) = delete;
  FixtureProcess& operator=(const FixtureProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // How long the destructor waits for the child once its input is closed.
  void set_grace(std::chrono::milliseconds grace) { grace_ = grace; }

  bool send_line(const std::string& text) {
    const std::string line = text + "\n";
    return in_ >= 0 && ::write(in_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
  bool send(const Json& cmd) { return send_line(cmd.dump()); }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The next line of output, queued ones first; none after `limit` or at the end.
  std::optional<std::string> line(std::chrono::milliseconds limit) {
    if (!queued_.empty()) {
      std::string text = std::move(queued_.front().text);
      queued_.pop_front();
      return text;
    }
    return read_line(std::chrono::steady_clock::now() + limit);
  }

  // The first queued or coming line whose JSON `match` accepts, within `limit`.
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
    while (auto text = read_line(until)) {
      Line l{std::move(*text), {}};
      l.json = Json::parse(l.text, nullptr, false);
      if (l.json.is_discarded()) l.json = Json{{"ev", "garbled"}, {"text", l.text}};
      if (match(l.json)) return l;
      queued_.push_back(std::move(l));
    }
    return std::nullopt;
  }
  std::optional<Line> wait_ev(const std::string& ev, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return wait([&](const Json& j) { return j.is_object() && j.value("ev", "") == ev; }, limit);
  }
  // Lines read but not waited for yet.
  const std::deque<Line>& pending() const { return queued_; }

  // The exit status once it ends within `limit`; -1 otherwise (it keeps running).
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (pid_ > 0) {
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      if (std::chrono::steady_clock::now() >= until) break;
      ::poll(nullptr, 0, 10);
    }
    return -1;
  }
  // Sends `sig` and waits for the end.
  void kill_now(int sig = SIGKILL) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Closes its input, gives it `grace` to end, then kills it.
  void end(std::chrono::milliseconds grace) {
    close_input();
    if (pid_ > 0 && grace.count() > 0) (void)wait_exit(grace);
    kill_now();
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

 private:
  std::optional<std::string> read_line(std::chrono::steady_clock::time_point until) {
    while (true) {
      if (const auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string text = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return text;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (out_ < 0 || left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::chrono::milliseconds grace_{2000};
  std::string buf_;
  std::deque<Line> queued_;
};

}  // namespace test
