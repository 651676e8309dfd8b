#pragma once

// Swapping the controlling and the controlled role, in one place: the code
// rules, the two one-time code stores of the server process, the check of the
// answer that logs a peer in with a code, and the two questions a viewer asks
// its local server. Codes this device issued to its own viewer wait for the
// peer's answer; requests this device accepted from a peer wait for the viewer
// started for them to prove itself. Each store forgets an entry 10 whole
// seconds after it was made.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "ipc/data.h"
#include "message.wyq.h"
#include "wyq_common/error.h"

namespace ipc {

using SwitchSidesCode = std::array<uint8_t, 16>;
using SwitchSidesClock = std::chrono::steady_clock;
inline constexpr std::chrono::seconds kSwitchSidesLifetime{10};
inline constexpr std::string_view kSwitchSidesCloseReason = "switch sides";
// A viewer's limit for the connect to its local server and for each answer.
inline constexpr uint64_t kSwitchSidesIpcMs = 1000;

// A switch code is exactly 16 raw bytes; anything else is ignored.
std::optional<SwitchSidesCode> switch_code_from(std::span<const uint8_t> bytes);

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

// The former controlling side on a `switch_sides_response`.
enum class SwitchSidesVerdict {
  Drop,        // code malformed, unmatched or none held: keep waiting for a login
  Accept,      // take `lr` as the session's login, no password asked
  RejectKind,  // right code but not a remote-desktop login: close with "Connection not allowed"
};
// Compares in constant time. Logs "switch sides response from {}, code pending: {}"
// and, for RejectKind, the warning.
SwitchSidesVerdict check_switch_sides_response(const message::SwitchSidesResponse& response, std::string_view peer_id,
                                               const std::optional<SwitchSidesCode>& held_code);

// A viewer's questions to its local server, each bounded by `timeout_ms` for the
// connect and for the answer: a fresh code for the peer (the error when the
// server cannot be reached, none on any other failure)…
asio::awaitable<wyq_common::Result<std::optional<SwitchSidesCode>>> request_switch_sides_code(
    std::string peer_id, uint64_t timeout_ms = kSwitchSidesIpcMs);
// …and whether it was started for this peer with this code (false on any failure).
asio::awaitable<bool> confirm_switch_sides_uuid(std::string peer_id, std::string uuid, SwitchSidesUuidMode mode,
                                                uint64_t timeout_ms = kSwitchSidesIpcMs);

}  // namespace ipc
