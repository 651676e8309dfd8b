#pragma once

// The management-API synchronisation as the session server runs it: the loop of
// wyqs_http::sync given the API address, the live connections, the checked POST
// and the federation's signature and answer handler.

#include "wyqs_http/sync.h"

namespace pellam_federazione {
struct Hooks;
}

namespace server {

// `federation` is what an identity change in an answer restarts.
wyqs_http::sync::Hooks web_console_sync_hooks(const pellam_federazione::Hooks& federation);
// Starts the synchronisation once; the session server calls it unless outgoing-only.
void start_web_console_sync(const pellam_federazione::Hooks& federation);

}  // namespace server
