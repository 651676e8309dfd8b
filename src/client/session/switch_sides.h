#pragma once

// Swapping roles with the peer: the local session server issues a one-time code
// for the peer, and the peer presents it when it connects back.

#include <string_view>

#include "client/session/session.h"

namespace client::session {

// Thread bodies: the step on the copy, then (switched back) Close on it.
void switch_sides_thread(Session session);
void viewer_switch_sides_thread(Session session);

}  // namespace client::session
