#include "platform/machine_id.h"

#include <fmt/format.h>

#include "platform/file_read.h"
#include "text/strings.h"

namespace platform {
namespace {
// The identifier is 32 hexadecimal digits; anything far longer is not one.
constexpr size_t kMaxMachineIdSize = 4096;
}  // namespace

std::vector<std::string>& machine_id_paths() {
  static auto* paths = new std::vector<std::string>{"/var/lib/dbus/machine-id", "/etc/machine-id"};
  return *paths;
}

wyq_common::Result<std::string> read_machine_id() {
  std::string last_error = "no machine-id file";
  for (const auto& p : machine_id_paths()) {
    auto content = read_regular_file(p, kMaxMachineIdSize);
    if (!content) {
      last_error = content.error().message;
      continue;
    }
    std::string id(text::trim(*content));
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
