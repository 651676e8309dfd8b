// Switching the watched display and changing a display's resolution for the peer.

#include "server/connection.h"

namespace server {

bool Connection::switch_display_to(uint32_t, std::shared_ptr<Server>) { return false; }
void Connection::change_resolution(uint32_t, bool, bool, uint32_t, const message::Resolution&) {}

}  // namespace server
