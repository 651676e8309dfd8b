/*
 * Builds the key that ties a peer's events to its connection.
 */
#include "whiteboard_events/events.h"

namespace whiteboard {

std::string peer_key(int32_t conn_id) { return std::to_string(conn_id) + "-cursor"; }

}  // namespace whiteboard
