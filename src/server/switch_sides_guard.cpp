// The accepted switch-sides requests.

#include "server/switch_sides_guard.h"

namespace server {

void SwitchSidesRequests::purge(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& e) {
    // Whole seconds; an entry stamped ahead of now stays.
    return std::chrono::duration_cast<std::chrono::seconds>(now - e.second.received) >= kLifetime;
  });
}

SwitchSidesRequests& SWITCH_SIDES_REQUESTS() {
  static SwitchSidesRequests table;
  return table;
}

bool accept_switch_sides_request(SwitchSidesRequests& table, const std::string& peer_id, const SwitchSidesCode& code,
                                 SwitchSidesRequests::Clock::time_point now) {
  return table.with_entries(now, [&](std::map<std::string, SwitchSidesRequests::Entry>& entries) {
    auto it = entries.find(peer_id);
    if (it != entries.end() && it->second.code == code) return false;
    entries.insert_or_assign(peer_id, SwitchSidesRequests::Entry{now, code, false});
    return true;
  });
}

}  // namespace server
