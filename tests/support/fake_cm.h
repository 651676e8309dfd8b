#pragma once

// Starts tests/fixtures/fake_cm.py, a connection manager listening on a "_cm"
// socket, and talks to it: JSON commands out, JSON events back (see the fixture).
// Events that a wait passes over stay queued for later waits, in order.

#include <chrono>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "fixture_process.h"

namespace test {

class FakeCm {
 public:
  using Json = nlohmann::json;

  explicit FakeCm(const std::string& socket_path) : proc_(FixtureProcess::python("fake_cm.py", {socket_path})) {
    if (!proc_.started()) throw std::runtime_error("cannot start the fake connection manager");
    if (event("ready", std::chrono::seconds(20)).value("ev", "") != "ready") {
      throw std::runtime_error("the fake connection manager did not start");
    }
  }
  FakeCm(const FakeCm&) = delete;
  FakeCm& operator=(const FakeCm&) = delete;

  pid_t pid() const { return proc_.pid(); }

  // Carries out one command; its "sent" event, or an "error" / "lost" one.
  Json call(const Json& cmd) {
    if (!proc_.send(cmd)) return Json{{"ev", "lost"}};
    return wait([](const Json& e) { return e["ev"] == "sent" || e["ev"] == "error"; });
  }

  // The first queued or coming event that `match` accepts; {"ev":"lost"} after `limit`.
  Json wait(const std::function<bool(const Json&)>& match,
            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto found = proc_.wait(match, limit);
    return found ? std::move(found->json) : Json{{"ev", "lost"}};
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
  std::deque<Json> pending() const {
    std::deque<Json> out;
    for (const auto& l : proc_.pending()) out.push_back(l.json);
    return out;
  }

 private:
  FixtureProcess proc_;
};

}  // namespace test
