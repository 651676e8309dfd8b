#pragma once

// What the session server's whiteboard client asks of the system, handed to it by
// its caller (the connection's input handler; tests hand their own).

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "wyq_common/error.h"
#include "wyq_common/wait_clock.h"

namespace whiteboard::client {

// What the client asks of the system; an empty member takes the default.
struct Hooks {
  std::function<bool()> is_nologin_user;
  // The account name the server runs as; "root" starts the overlay as the desktop user.
  std::function<std::string()> effective_user_name;
  // The active desktop user, whose overlay a root server dials.
  std::function<std::optional<uint32_t>()> desktop_uid;
  // Starts this program in the desktop user's session; a child to track, or none.
  std::function<wyq_common::Result<std::optional<pid_t>>(const std::vector<std::string>&)> run_as_user;
  std::function<wyq_common::Result<pid_t>(const std::vector<std::string>&)> spawn_self;
  // The program an overlay must run to be told peer names: this executable.
  std::function<std::optional<std::string>()> own_exe;
  wyq_common::WaitClock* clock = nullptr;
  // Hands every started overlay to whoever reaps the server's children; none: untracked.
  std::function<void(pid_t)> track_child;
};

}  // namespace whiteboard::client
