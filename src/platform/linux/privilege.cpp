// The requesting side of the privilege helper.

#include "platform/privilege.h"

namespace platform::linux {

wyq_common::Result<void> run_cmds_privileged(const std::vector<std::string>&) {
  return std::unexpected(wyq_common::Error{"the privilege helper is not available"});
}

}  // namespace platform::linux
