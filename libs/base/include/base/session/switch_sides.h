#pragma once

// Swapping the controlling and the controlled role: the switch code checks of
// both sides, and the controlling side's one-shot expectation of `SwitchBack`.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "message.wyq.h"

namespace base::session {

inline constexpr size_t kSwitchCodeSize = 16;
inline constexpr std::string_view kSwitchSidesCloseReason = "switch sides";

// A switch code is exactly 16 raw bytes.
bool switch_code_well_formed(std::span<const uint8_t> code);

// The controlled side (B) of a `switch_sides_request` starts one viewer per peer
// and code within 10 seconds; records are forgotten once older than 9 whole seconds.
class SwitchViewerLaunches {
 public:
  // True when a viewer should be started now (and records it).
  bool should_launch(std::string_view peer_id, std::span<const uint8_t> code, int64_t now_ms);

 private:
  struct Entry {
    std::string peer_id;
    std::vector<uint8_t> code;
    int64_t at_ms;
  };
  std::vector<Entry> entries_;
};

// A (the former controlling side) on a `switch_sides_response`.
enum class SwitchSidesVerdict {
  Drop,          // code malformed, unmatched or none held: keep waiting for a login
  Accept,        // take `lr` as the session's login, no password asked
  RejectKind,    // right code but not a remote-desktop login: close with "Connection not allowed"
};
// Logs "switch sides response from {}, code pending: {}" and, for RejectKind, the warning.
SwitchSidesVerdict check_switch_sides_response(const message::SwitchSidesResponse& response,
                                               std::string_view peer_id,
                                               const std::optional<std::vector<uint8_t>>& held_code);

// The controlling side of a swapped session takes only the first `SwitchBack`.
class SwitchBackExpectation {
 public:
  void expect() { expected_ = true; }
  // True for the first one after `expect`; otherwise logs "Ignored unsolicited SwitchBack from {}".
  bool take(std::string_view peer_id);

 private:
  bool expected_ = false;
};

}  // namespace base::session
