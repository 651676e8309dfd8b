#pragma once

// The state every handle of one session shares.

#include <array>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "client/session/session.h"

namespace client::session {

struct Session::Shared {
  struct Text {
    std::mutex mu;
    std::string value;
  };

  client::SharedSessionConfig config = std::make_shared<client::SessionConfigCell>();
  std::shared_ptr<SessionUiHandler> handler;
  ConnectionRound round;
  std::shared_mutex sender_mu;
  std::optional<CommandSender> sender;
  // One lock per permission flag, as the peer changes them one at a time.
  std::shared_mutex keyboard_mu, file_transfer_mu, clipboard_mu;
  bool keyboard = true, file_transfer = false, clipboard = true;
  // Taken before the configuration's write lock where both are held (THREADS.md §4).
  std::mutex change_mu;
  DisplayChangeRequest last_change_display;
  std::array<Text, 2> texts;
};

}  // namespace client::session
