#pragma once

// The direct-access TCP server: listens on "direct-access-port" while
// "direct-server" is "Y" and "stop-service" is not, and hands every accepted
// stream to the server's secure handshake.

#include <chrono>
#include <cstdint>
#include <string_view>

#include <asio/awaitable.hpp>

#include "incoming/incoming.h"
#include "wyq_common/config/servers.h"
#include "wyq_common/wait_clock.h"

namespace rendezvous_mediator {

inline constexpr int32_t kDefaultDirectAccessPort = wyq_common::config::DIRECT_ACCESS_PORT;

// A signed 32-bit decimal with an optional sign; empty, unparsable, 0 or below: 21118.
int32_t parse_direct_access_port(std::string_view text);
int32_t direct_access_port();

// Tells a running direct server that its options may have changed, so that it
// re-reads them now instead of at its next poll. Safe from any thread.
void direct_server_options_changed();

// Never returns. Runs on the server's event loop; its polls and retry pauses run on `clock`.
asio::awaitable<void> direct_server(incoming::ConnectionHostPtr conn_host,
                                    wyq_common::WaitClock& clock = wyq_common::steady_wait_clock());

namespace detail {
// Waits `period` on `clock`, or less when direct_server_options_changed is called
// after the generation `seen` was read (also before the wait began). Waits on a
// strand of the caller's executor, which may run several handlers at once.
asio::awaitable<void> wait_or_options_changed(uint64_t seen, std::chrono::milliseconds period,
                                              wyq_common::WaitClock& clock);
uint64_t options_generation();
}  // namespace detail

}  // namespace rendezvous_mediator
