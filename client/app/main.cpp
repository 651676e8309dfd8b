#include <string_view>

#include "wyq_common/lib.h"
#include "wyq_common/log.h"

namespace {
constexpr std::string_view kLogTarget = "pellamtarnovel";
}

int main(int argc, char** argv) {
  std::string_view role;
  if (argc > 1) {
    role = argv[1];
    if (role.starts_with("--")) role.remove_prefix(2);
  }
  auto logger = wyq_common::init_log(role);
  WLOG_INFO("PellamTarnovel starting, role \"{}\"", role);
  WLOG_INFO("PellamTarnovel exiting");
  return 0;
}
