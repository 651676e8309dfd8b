#pragma once

// The two one-time switch-sides code stores of the server process. Codes this
// device issued to its own viewer wait for the peer's answer; requests this
// device accepted from a peer wait for the viewer started for them to prove
// itself. Each store forgets an entry 10 whole seconds after it was made.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/data.h"
#include "wyq_common/error.h"

namespace ipc {

using SwitchSidesCode = std::array<uint8_t, 16>;
using SwitchSidesClock = std::chrono::steady_clock;
inline constexpr std::chrono::seconds kSwitchSidesLifetime{10};

// Issued codes: peer id → (created, code).
class SwitchSidesCodes {
 public:
  // Replaces an earlier code of the peer.
  void insert(std::string peer_id, const SwitchSidesCode& code, SwitchSidesClock::time_point now);
  // Purges, then removes and returns the peer's code, matching or not.
  std::optional<SwitchSidesCode> take(const std::string& peer_id, SwitchSidesClock::time_point now);

 private:
  struct Entry {
    SwitchSidesClock::time_point created;
    SwitchSidesCode code{};
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

// Accepted requests: peer id → (received, code, used).
class SwitchSidesRequests {
 public:
  using Clock = SwitchSidesClock;
  static constexpr std::chrono::seconds kLifetime = kSwitchSidesLifetime;
  struct Entry {
    SwitchSidesClock::time_point received;
    SwitchSidesCode code{};
    bool used = false;
  };

  // True when the request is new: it is recorded (replacing the peer's earlier
  // one); false when the same code of the peer is already there.
  bool accept(const std::string& peer_id, const SwitchSidesCode& code, SwitchSidesClock::time_point now);
  // True when the peer's unused entry holds `code`; Consume then marks it used
  // (it stays, refusing both modes, until it expires).
  bool check(const std::string& peer_id, const SwitchSidesCode& code, SwitchSidesUuidMode mode,
             SwitchSidesClock::time_point now);
  // Runs `op` on the purged entries under the store's lock.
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

SwitchSidesCodes& SWITCH_SIDES_CODES();
SwitchSidesRequests& SWITCH_SIDES_REQUESTS();

// The process-wide stores at the current instant.
void new_switch_sides_uuid(std::string peer_id, const SwitchSidesCode& code);
std::optional<SwitchSidesCode> take_switch_sides_uuid(const std::string& peer_id);
bool accept_switch_sides_request(const std::string& peer_id, const SwitchSidesCode& code);
// The text must be a UUID (the parse error is the error); then Check or Consume.
wyq_common::Result<bool> check_switch_sides_uuid(std::string_view code_text, const std::string& peer_id,
                                                 SwitchSidesUuidMode mode);

}  // namespace ipc
