#pragma once

// Starting the viewer for a switch-sides request of a session's peer.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "wyq_common/error.h"

namespace pellam_client {

// How the viewer is started, with its arguments and its standard input; an empty
// member takes the system's.
struct ViewerStarters {
  using Start = std::function<wyq_common::Result<void>(const std::vector<std::string>& args, const std::string& input)>;
  std::function<std::string()> effective_user_name;
  // As the active desktop user (a root process); the child is watched elsewhere.
  Start run_as_user;
  // As this process's user.
  Start spawn_self;
};

// "--pellam-view PEER --switch_uuid -" with the identifier as the first line of
// standard input (a command line is readable by every local user): as the desktop
// user when this process runs as root, else directly. Not waited for; a failure
// is only logged.
void start_switch_sides_viewer(std::string peer_id, std::string uuid);
void start_switch_sides_viewer(std::string peer_id, std::string uuid, ViewerStarters starters);

}  // namespace pellam_client
