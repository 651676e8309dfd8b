#pragma once

// The start of one connection round: the command channel, the access token and
// rendezvous key, then either the port forwards or the session loop.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "client/session/session.h"
#include "wyq_common/wait_clock.h"

namespace client {

// True unless the local option "enable-port-forward-mux" is exactly "N".
bool port_forward_mux_enabled();

}  // namespace client

namespace client::io_loop {

// Stores the saved forms of the unfinished jobs as the peer's transfer record,
// unless the stored record already holds exactly these lists.
void sync_jobs_status(const client::session::Session& session, std::vector<std::string> read_jobs,
                      std::vector<std::string> write_jobs);

}  // namespace client::io_loop

namespace client::session {

// A signed 32-bit decimal: an optional "+" or "-", then digits only.
std::optional<int32_t> parse_i32(std::string_view text);

inline constexpr int32_t kDefaultRdpPort = 3389;
inline constexpr std::string_view kPortForwardUsage =
    "Invalid arguments, usage:<br><br> tarnovel --port-forward remote-id listen-port remote-host remote-port";

// One forward: local port (0 for the RDP forward), remote host and port, the
// forward's own command queue, the key and the token.
using PortForwardRunner = std::function<asio::awaitable<void>(Session, int32_t, std::string, int32_t, CommandReceiver,
                                                              std::string, std::string)>;
// A test replaces the forward; an empty function restores the default.
void set_port_forward_runner(PortForwardRunner runner);

// The default forward: the listener until it ends; a listener that cannot be set
// up is shown as "Failed to listen on {port}: {error}".
asio::awaitable<void> run_listener(Session session, int32_t local_port, std::string remote_host, int32_t remote_port,
                                   CommandReceiver rx, std::string key, std::string token);

asio::awaitable<void> run_port_forward(Session session, int32_t local_port, std::string remote_host,
                                       int32_t remote_port, CommandReceiver rx, std::string key, std::string token);

// The task the saved-forwards dispatcher starts for one forward.
asio::awaitable<void> port_forward_task(Session session, int32_t local_port, std::string remote_host,
                                        int32_t remote_port, CommandReceiver rx, std::string key, std::string token);

// The session entry the session thread awaits; the loop's timers read `clock`.
asio::awaitable<void> io_loop(Session session, uint32_t round,
                              wyq_common::WaitClock& clock = wyq_common::steady_wait_clock());

// The session thread body: a new round, a single-threaded loop, the end event.
void run_session_thread(Session session);

// Builds the session thread's runtime; a test makes it fail. Empty: the default.
using RuntimeFactory = std::function<std::unique_ptr<asio::io_context>()>;
void set_runtime_factory(RuntimeFactory factory);

}  // namespace client::session
