#pragma once

// The accepted switch-sides requests: a peer's repeated request starts the
// switch only once, and the viewer started for it later proves itself with the
// same uuid.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace server {

using SwitchSidesCode = std::array<uint8_t, 16>;

// Peer id → the request accepted last; entries 10 whole seconds old go with the
// next operation on the table.
class SwitchSidesRequests {
 public:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    Clock::time_point received;
    SwitchSidesCode code{};
    bool used = false;
  };
  static constexpr std::chrono::seconds kLifetime{10};

  // Runs `op` on the purged entries under the table's lock.
  template <typename Op>
  auto with_entries(Clock::time_point now, Op&& op) {
    std::lock_guard lock(mu_);
    purge(now);
    return op(entries_);
  }

 private:
  void purge(Clock::time_point now);

  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

// The process-wide table.
SwitchSidesRequests& SWITCH_SIDES_REQUESTS();

// True when the caller should start the switch: the request is recorded (it
// replaces the peer's earlier one); false when the same request is already there.
bool accept_switch_sides_request(SwitchSidesRequests& table, const std::string& peer_id, const SwitchSidesCode& code,
                                 SwitchSidesRequests::Clock::time_point now = SwitchSidesRequests::Clock::now());

}  // namespace server
