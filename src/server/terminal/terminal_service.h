#pragma once

// The terminal service of a connection: the attach at authorisation, the loop
// that every 30 ms forwards the sessions' output (replay and redraw after a
// re-attach, `closed` when a shell ends) and the process-wide clean-up thread
// that reaps killed shells and removes idle services.
//
// The loop runs on the connection's service thread, the clean-up on its own;
// both take the locks of terminal_sessions.h in the same order.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "message.wyq.h"
#include "server/core/service.h"
#include "server/terminal/terminal_sessions.h"
#include "wyq_common/error.h"

namespace server {

// Runs one terminal action on a service; the response to send, if any.
using TerminalActionRunner = std::function<wyq_common::Result<std::optional<message::TerminalResponse>>(
    const std::string& service_id, bool persistent, message::TerminalAction action)>;

}  // namespace server

namespace server::terminal_service {

inline constexpr auto kPassInterval = std::chrono::milliseconds(30);
inline constexpr auto kCleanupTick = std::chrono::milliseconds(100);
inline constexpr auto kServiceCheckPeriod = std::chrono::seconds(300);
inline constexpr auto kIdleLimit = std::chrono::seconds(3600);
inline constexpr auto kIdleLimitPersistentEmpty = std::chrono::seconds(7200);
inline constexpr uint8_t kRedrawAttempts = 3;

// The service of the id, made when missing; marks its sessions so that nothing is
// sent until the peer opens them again. "Maximum number of terminal services
// (100) reached" for a new id when the registry is full.
wyq_common::Result<TerminalServicePtr> attach_service(const std::string& service_id, bool persistent);
// The attach of a login: the service of `service_id` when it is new or has this
// owner; another owner gets a fresh "ts_" id, written back to `service_id`.
// A new service's shells run as `run_as` (nothing: the server's own user); a
// service whose shells run as another account counts as another owner's. A new
// service counts against the login's `address` (its limit key): "Maximum number of
// terminal services of one peer (10) reached" when it holds its share, and the
// table's last places are kept for addresses that hold none.
wyq_common::Result<TerminalServicePtr> attach_service(std::string& service_id, bool persistent,
                                                      const std::string& owner,
                                                      const std::optional<platform::UserEntry>& run_as = std::nullopt,
                                                      const std::string& address = {});
void remove_service(const std::string& service_id);

// Output as `data`, compressed when longer than 512 bytes and that is shorter.
message::TerminalResponse make_data_response(int32_t terminal_id, std::span<const uint8_t> bytes);

// One pass of the loop over the service: what to send, in order.
std::vector<message::TerminalResponse> run_pass(const std::string& service_id);
// The body of the service thread of one connection.
void run(const std::shared_ptr<ConnServiceState>& state, const std::string& service_id);
// The service a terminal connection subscribes to, with its thread running `run`.
std::unique_ptr<Service> new_terminal_service(const std::string& service_id);

// The clean-up: reaps what has ended; at most every 300 s, the ids of services
// idle past their limit at `now` (removed by the caller).
void reap_pending_children();
struct IdleLimits {
  Clock::duration non_persistent = kIdleLimit;
  // With no peer attached, whether its shells run or not.
  Clock::duration persistent = kIdleLimitPersistentEmpty;
  Clock::duration check_period = kServiceCheckPeriod;
};
// The limits above; in a test build PT_TERMINAL_IDLE_S (1 to 3600) sets all three
// shorter, so that a test sees the clean-up in seconds.
IdleLimits idle_limits();
std::vector<std::string> idle_services(Clock::time_point now, const IdleLimits& limits = {});
void cleanup_task();
bool cleanup_task_started();

// `handle_action` as the terminal runner the server's start hands every connection.
TerminalActionRunner action_runner();

// Removes every service and forgets the pending children (tests).
void clear_for_test();

}  // namespace server::terminal_service

namespace server {

// What the root service asks before it restarts this server: every authorised
// connection counts, and so does every kept terminal service.
uint64_t open_session_count();

}  // namespace server
