#include "base/session/switch_sides.h"

#include <sodium.h>

#include <algorithm>

#include "base/session/login.h"
#include "wyq_common/log.h"

namespace base::session {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::connection";

bool same_code(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // The code logs a peer in without a password: compare in constant time.
  return a.size() == kSwitchCodeSize && b.size() == kSwitchCodeSize &&
         sodium_memcmp(a.data(), b.data(), kSwitchCodeSize) == 0;
}

}  // namespace

bool switch_code_well_formed(std::span<const uint8_t> code) { return code.size() == kSwitchCodeSize; }

bool SwitchViewerLaunches::should_launch(std::string_view peer_id, std::span<const uint8_t> code, int64_t now_ms) {
  std::erase_if(entries_, [&](const Entry& e) { return (now_ms - e.at_ms) / 1000 > 9 || now_ms < e.at_ms; });
  for (const auto& e : entries_)
    if (e.peer_id == peer_id && same_code(e.code, code)) return false;
  entries_.push_back(Entry{std::string(peer_id), std::vector<uint8_t>(code.begin(), code.end()), now_ms});
  return true;
}

SwitchSidesVerdict check_switch_sides_response(const message::SwitchSidesResponse& response,
                                               std::string_view peer_id,
                                               const std::optional<std::vector<uint8_t>>& held_code) {
  WLOG_INFO("switch sides response from {}, code pending: {}", peer_id, held_code.has_value());
  if (!held_code || !same_code(response.uuid.span(), *held_code)) return SwitchSidesVerdict::Drop;
  if (session_kind(response.lr.get()) != SessionKind::RemoteDesktop) {
    WLOG_WARN("Rejected switch sides response for non-remote-desktop session; closing connection");
    return SwitchSidesVerdict::RejectKind;
  }
  return SwitchSidesVerdict::Accept;
}

bool SwitchBackExpectation::take(std::string_view peer_id) {
  if (!expected_) {
    WLOG_WARN("Ignored unsolicited SwitchBack from {}", peer_id);
    return false;
  }
  expected_ = false;
  return true;
}

}  // namespace base::session
