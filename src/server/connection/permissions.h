#pragma once

// What the controlled side lets a connection do, as the manager and the options set it.

#include <optional>
#include <string_view>

#include "rendezvous.wyq.h"

namespace server {

struct Permissions {
  bool keyboard = false, clipboard = false, audio = false, file = false, restart = false, recording = false,
       block_input = false, privacy_mode = false;
  bool disable_keyboard = false, disable_clipboard = false, disable_audio = false;
  std::optional<rendezvous::ControlPermissions> control_permissions;
};

// A permission fixed by the request's scope wins over the option.
bool scoped_option_enabled(std::string_view key, const std::optional<rendezvous::ControlPermissions>& scope);

}  // namespace server
