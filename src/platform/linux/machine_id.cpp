#include "platform/machine_id.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "text/strings.h"

namespace platform {

std::vector<std::string>& machine_id_paths() {
  static auto* paths = new std::vector<std::string>{"/var/lib/dbus/machine-id", "/etc/machine-id"};
  return *paths;
}

wyq_common::Result<std::string> read_machine_id() {
  std::string last_error = "no machine-id file";
  for (const auto& p : machine_id_paths()) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
      last_error = fmt::format("{}: {}", p, std::strerror(errno));
      continue;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string id(text::trim(ss.str()));
    // A blank identifier would give a key anyone can rebuild.
    if (id.empty()) {
      last_error = fmt::format("{}: empty machine id", p);
      continue;
    }
    return id;
  }
  return wyq_common::make_error(last_error);
}

}  // namespace platform
