#pragma once

// The two command lines that start a viewer process, and the line it reads from
// standard input: the password (connect) or the switch-sides identifier.

#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wyq_common/error.h"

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

// "--pellam-spare" (argument 1, nothing after it): a viewer window made ready
// ahead, hidden and without a session until its parent hands it an order on
// standard input.
bool spare_command_line(const std::vector<std::string>& args);

// A spare viewer's order: the peer id line, then the password line, each ended
// by a line feed (a carriage return before it is dropped).
struct SpareOrder {
  std::string peer_id;
  std::string password;
};
// An id line and the longest password line the main window hands a viewer.
inline constexpr size_t kMaxSpareOrder = 256 + 4096;
// `text` is all that was read, up to the end of the second line or of the input.
wyq_common::Result<SpareOrder> parse_spare_order(std::string_view text);
// Reads the order from `fd` to the end of its second line; nothing when the input
// ends before its first byte (the parent went away).
wyq_common::Result<std::optional<SpareOrder>> read_spare_order(int fd);

// One line of `in` without its trailing CR and LF characters; spaces stay. Text
// from the first byte that is not UTF-8 on is dropped.
std::string read_password_line(std::istream& in);

}  // namespace pellam_viewer
