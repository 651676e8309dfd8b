#pragma once

// The state every handle of one session shares.

#include <array>
#include <mutex>
#include <optional>
#include <string>

#include "channel/slot.h"
#include "client/session/session.h"

namespace client::session {

struct Session::Shared {
  client::SharedSessionConfig config = std::make_shared<client::SessionConfigCell>();
  std::shared_ptr<SessionUiHandler> handler;
  ConnectionRound round;
  channel::Slot<std::optional<CommandSender>> sender;
  // One lock per permission flag, as the peer changes them one at a time.
  channel::Slot<bool> keyboard{true}, file_transfer{false}, clipboard{true};
  // Taken before the configuration's write lock where both are held (THREADS.md §4).
  std::mutex change_mu;
  DisplayChangeRequest last_change_display;
  std::array<channel::Slot<std::string>, 2> texts;
  channel::Slot<AutoLoginTask> auto_login;
};

}  // namespace client::session
