#include "pellam_viewer/command_line.h"

#include "text/utf8.h"

namespace pellam_viewer {

std::optional<ViewerCommandLine> viewer_command_line(const std::vector<std::string>& args) {
  const size_t n = args.size();
  if (n >= 5 && args[1] == "--pellam-view" && args[3] == "--switch_uuid" && !args[2].empty() && !args[4].empty())
    return ViewerCommandLine{args[2], true, args[4], false, {}};
  if (n >= 3 && args[1] == "--pellam-connect" && !args[2].empty()) return ViewerCommandLine{args[2], false, {}, false, {}};
  if (n >= 3 && args[1] == "--port-forward" && !args[2].empty())
    return ViewerCommandLine{args[2], false, {}, true, {args.begin() + 3, args.end()}};
  return std::nullopt;
}

std::string read_password_line(std::istream& in) {
  std::string line;
  std::getline(in, line);
  if (!text::is_valid_utf8(line)) {
    std::string lossy = text::utf8_lossy(line);
    line = lossy.substr(0, lossy.find("\xEF\xBF\xBD"));
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

}  // namespace pellam_viewer
