#pragma once

// The guard that forgets a peer's recent login session when one of its connections
// closes, unless a remote-desktop connection of that session still runs.

#include <optional>

#include "message.wyq.h"
#include "server/core/queues.h"
#include "server/login/recent_session_key.h"

namespace server {


// Under AUTHED_CONNS: the entry may go when `conn_id` is itself an authorised
// remote-desktop connection, or when no other one of the same session is.
bool may_remove_recent_session(ConnId conn_id, const RecentSessionKey& key);

// Removes the key's entry from the store unless another authorised remote-desktop
// connection of the same session keeps it; `store` is the recent-session store's
// remove operation. The store's lock is taken before the list's (THREADS.md §4).
void check_remove_session(ConnId conn_id, const RecentSessionKey& key, const RecentSessionRemoveIf& store);
// The same against RECENT_SESSIONS.
void check_remove_session(ConnId conn_id, const RecentSessionKey& key);

}  // namespace server
