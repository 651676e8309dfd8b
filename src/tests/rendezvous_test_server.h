#pragma once

// Starts tests/fixtures/rendezvous_server.py and collects its events; with the
// option "--commands" it takes push commands (see the fixture) through command().

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace test {

class RendezvousTestServer {
 public:
  explicit RendezvousTestServer(std::vector<std::string> options = {})
      : RendezvousTestServer("rendezvous_server.py", std::move(options)) {}
  // Another script of the fixtures that takes the same options.
  RendezvousTestServer(const std::string& script, std::vector<std::string> options)
      : RendezvousTestServer(script, std::move(options), {}) {}
  // `prefix` runs the fixture through another program (a network namespace's nsenter).
  RendezvousTestServer(const std::string& script, std::vector<std::string> options, std::vector<std::string> prefix) {
    std::vector<std::string> args = std::move(prefix);
    for (const std::string& a : {std::string(PT_PYTHON3), std::string(PT_FIXTURES) + "/" + script,
                                std::string("--protoc"), std::string(PT_PROTOC), std::string("--protos"),
                                std::string(PT_PROTOS)}) {
      args.push_back(a);
    }
    args.insert(args.end(), options.begin(), options.end());
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start the rendezvous test server");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    ::close(in[0]);
    commands_ = in[1];
    out_ = ::fdopen(fds[0], "r");
    char line[4096];
    if (!std::fgets(line, sizeof line, out_)) throw std::runtime_error("rendezvous test server did not start");
    char key[128] = {};
    if (std::sscanf(line, "ready %d %127s", &port_, key) != 2) throw std::runtime_error(line);
    key_ = key;
    reader_ = std::thread([this] { read_events(); });
  }

  ~RendezvousTestServer() {
    if (commands_ >= 0) ::close(commands_);
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    if (reader_.joinable()) reader_.join();
    if (out_) std::fclose(out_);
  }

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& key() const { return key_; }

  // One command line to the fixture (started with "--commands").
  void command(const nlohmann::json& cmd) {
    const std::string line = cmd.dump() + "\n";
    if (::write(commands_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("rendezvous test server does not take commands");
    }
  }

  std::vector<nlohmann::json> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  // Events matching `pred` once at least `count` of them arrived, or what came within the limit.
  std::vector<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& pred, size_t count,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    std::vector<nlohmann::json> found;
    cv_.wait_for(lock, limit, [&] {
      found.clear();
      for (const auto& e : events_) {
        if (pred(e)) found.push_back(e);
      }
      return found.size() >= count;
    });
    return found;
  }

  static std::function<bool(const nlohmann::json&)> is(std::string ev, std::string msg = "") {
    return [ev, msg](const nlohmann::json& e) {
      return e.value("ev", "") == ev && (msg.empty() || e.value("msg", "") == msg);
    };
  }

 private:
  void read_events() {
    char line[65536];
    while (std::fgets(line, sizeof line, out_)) {
      auto parsed = nlohmann::json::parse(line, nullptr, false);
      if (parsed.is_discarded()) continue;
      std::lock_guard lock(mu_);
      events_.push_back(std::move(parsed));
      cv_.notify_all();
    }
  }

  pid_t pid_ = -1;
  int commands_ = -1;
  FILE* out_ = nullptr;
  int port_ = 0;
  std::string key_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> events_;
};

}  // namespace test
