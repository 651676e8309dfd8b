// The RDP shortcut. Its two tools exist only on another platform; looking them up
// here would start whatever a user put under those names on the search path.

#include "client/forward/port_forward_rdp.h"

#include <cerrno>
#include <system_error>

#include "wyq_common/log.h"

namespace client::port_forward {

namespace {
constexpr std::string_view kLogTarget = "libtarnovel::port_forward";
}

void run_rdp(uint16_t) { WLOG_WARN("Failed to launch mstsc: {}", std::generic_category().message(ENOENT)); }

}  // namespace client::port_forward
