#pragma once

// The connection's view of the accepted switch-sides requests: a peer's repeated
// request starts the switch only once. The store itself is the IPC layer's, so
// that the main channel's checks read the same entries.

#include <string>

#include "ipc/switch_sides.h"

namespace server {

using SwitchSidesCode = ipc::SwitchSidesCode;
using SwitchSidesRequests = ipc::SwitchSidesRequests;

inline SwitchSidesRequests& SWITCH_SIDES_REQUESTS() { return ipc::SWITCH_SIDES_REQUESTS(); }

// True when the caller should start the switch: the request is recorded (it
// replaces the peer's earlier one); false when the same request is already there.
inline bool accept_switch_sides_request(SwitchSidesRequests& table, const std::string& peer_id,
                                        const SwitchSidesCode& code,
                                        SwitchSidesRequests::Clock::time_point now = SwitchSidesRequests::Clock::now()) {
  return table.accept(peer_id, code, now);
}

}  // namespace server
