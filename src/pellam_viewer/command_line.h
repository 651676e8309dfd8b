#pragma once

// The two command lines that start a viewer process, and the line it reads from
// standard input: the password (connect) or the switch-sides identifier.

#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellam_viewer {

// "--switch_uuid -": the identifier is the first line of standard input, where no
// other local user can read it (a command line is public in /proc).
inline constexpr std::string_view kSwitchUuidOnStdin = "-";

struct ViewerCommandLine {
  std::string peer_id;
  bool switch_sides = false;
  // The argument after "--switch_uuid" (switch-sides form only).
  std::string switch_uuid;
  // "--port-forward ID ...": every argument after the id (for a forward of its own:
  // the local port, the remote host and the remote port).
  bool port_forward = false;
  std::vector<std::string> forward_args;
};

// "--pellam-view ID --switch_uuid UUID" (tested first), "--pellam-connect ID" or
// "--port-forward ID ...", argument 0 being the program; nothing for any other
// command line.
std::optional<ViewerCommandLine> viewer_command_line(const std::vector<std::string>& args);

// One line of `in` without its trailing CR and LF characters; spaces stay. Text
// from the first byte that is not UTF-8 on is dropped.
std::string read_password_line(std::istream& in);

}  // namespace pellam_viewer
