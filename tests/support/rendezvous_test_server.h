#pragma once

// Starts tests/fixtures/rendezvous_server.py and collects its events; with the
// option "--commands" it takes push commands (see the fixture) through command().

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixture_process.h"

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
    proc_ = std::make_unique<FixtureProcess>(std::move(args));
    if (!proc_->started()) throw std::runtime_error("cannot start the rendezvous test server");
    const std::string line = proc_->line(std::chrono::seconds(60)).value_or("");
    char key[128] = {};
    if (std::sscanf(line.c_str(), "ready %d %127s", &port_, key) != 2) {
      throw std::runtime_error("rendezvous test server did not start: " + line);
    }
    key_ = key;
    reader_ = std::thread([this] { read_events(); });
  }

  ~RendezvousTestServer() {
    proc_->close_input();
    proc_->kill_now(SIGTERM);
    if (reader_.joinable()) reader_.join();
  }

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& key() const { return key_; }

  // One command line to the fixture (started with "--commands").
  void command(const nlohmann::json& cmd) {
    if (!proc_->send(cmd)) throw std::runtime_error("rendezvous test server does not take commands");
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
    while (auto line = proc_->line(std::chrono::hours(24))) {
      auto parsed = nlohmann::json::parse(*line, nullptr, false);
      if (parsed.is_discarded()) continue;
      std::lock_guard lock(mu_);
      events_.push_back(std::move(parsed));
      cv_.notify_all();
    }
  }

  std::unique_ptr<FixtureProcess> proc_;
  int port_ = 0;
  std::string key_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> events_;
};

}  // namespace test
