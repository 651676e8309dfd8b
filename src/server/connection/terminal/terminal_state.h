#pragma once

// A terminal connection: its kind, the user check and the service it joined.

#include <memory>
#include <optional>
#include <string>

#include "platform/users.h"
#include "server/core/service.h"

namespace server {

struct TerminalState {
  bool terminal = false;
  bool terminal_persistent = false;
  bool terminal_user_checked = false;
  std::string terminal_service_id;
  std::shared_ptr<Service> terminal_service;
  // Whom its shells run as (choose_terminal_user); nothing: the server's own user.
  std::optional<platform::UserEntry> terminal_run_as;
};

}  // namespace server
