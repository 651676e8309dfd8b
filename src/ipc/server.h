#pragma once

// The session server's main channel and the root service's "_service": the
// accept loop, the per-connection loop and the request handler.

#include <asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <span>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/connection.h"
#include "ipc/data.h"
#include "ipc/listener.h"
#include "ipc/network_options.h"

namespace ipc {

// What the handler needs of subsystems above this layer, handed to the listener by
// the process that runs it; an empty hook does nothing (or answers its neutral value).
struct ServerHooks {
  std::function<void()> fix_key_down_timeout_at_exit;
  std::function<void()> privacy_mode_turn_off;
  std::function<void(const std::string&)> privacy_mode_apply_impl_key_option;
  std::function<void(const NetworkOptionsSnapshot&)> apply_changed_options;
  std::function<void()> rendezvous_restart;
  std::function<void()> clear_not_deployed;
  std::function<void()> test_rendezvous_server;
  std::function<void()> start_network_probes;
  std::function<uint64_t()> terminal_session_count;
  std::function<std::optional<bool>()> control_permissions_remote_modify;
  std::function<std::optional<std::string>()> get_voice_call_input_device;
  std::function<void(const std::string&, bool)> set_voice_call_input_device;
  std::function<bool()> server_accepted_sysinfo;
  // Whether the capture holds a screen-cast session ("get" then answers "fake token"
  // without a stored token); empty: no session.
  std::function<bool()> has_screencast_session;
  // Clearing the restore token closes the capture's held screen-cast session. It runs
  // on a blocking worker and the reply waits for it; empty: only the option is cleared.
  std::function<void()> drop_screencast_session;
  std::function<bool(std::string_view)> is_public_server;
  // The desktop process that runs the server inside itself: start "--no-server", quit the GTK loop.
  std::function<void(const std::vector<std::string>&)> spawn_self;
  std::function<void()> quit_main_loop;
};

// Milliseconds since the epoch of the last remote click and mouse move.
std::atomic<int64_t>& CLICK_TIME();
std::atomic<int64_t>& MOUSE_MOVE_TIME();

wyq_common::Error run_listener_blocking(std::string postfix, ServerHooks hooks = {});
asio::awaitable<wyq_common::Error> run_listener(std::string postfix, ServerHooks hooks = {});
// The accept loop on a listener already set up.
asio::awaitable<wyq_common::Error> serve_listener(asio::local::stream_protocol::acceptor listener, std::string postfix,
                                                  ServerHooks hooks = {});
asio::awaitable<void> serve_connection(Connection conn, std::string postfix, ServerHooks hooks = {});
asio::awaitable<void> handle_message(Connection& conn, Data data, const ServerHooks& hooks);

bool direct_path_state();
// Runs `start_network_probes` when the direct path changed since `captured`.
void check_direct_path_change(bool captured, const std::function<void()>& start_network_probes);

// The server start's answer to a main channel held by someone else: a holder that
// answers stays untouched; one that does not answer within 1000 ms is sent `Close`.
// Returns the exit status for this process (255).
int on_main_listener_failure(const wyq_common::Error& error);

// Configuration values over the main channel.
asio::awaitable<void> handle_config(Connection& conn, std::string name, std::optional<std::string> value,
                                    const ServerHooks& hooks);
std::string get_option_normalised(std::string_view key, const ServerHooks& hooks = {});
std::string format_fingerprint(std::span<const uint8_t> bytes);
// The name this program is built under; any other name is a custom build.
inline constexpr std::string_view kProductAppName = "PellamTarnovel";

// Secrets are given only to peers running this very executable.
bool peer_may_read_secrets(Connection& conn);

std::optional<std::array<uint8_t, 16>> parse_uuid(std::string_view text);
std::string format_uuid(const std::array<uint8_t, 16>& uuid);
std::array<uint8_t, 16> new_uuid_v4();

}  // namespace ipc
