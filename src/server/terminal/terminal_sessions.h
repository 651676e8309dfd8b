#pragma once

// The terminal sessions of the controlled side and the registry of the services
// that hold them: the peer's four requests (open, data, resize, close; re-attach
// by id), the teardown of a session and the shells still to be reaped.
//
// Locks nest in this order: the registry, a service, a session, the pending
// children. The requests run on the connection's task and may block (open spawns
// a shell, close waits up to about 200 ms for it to go).

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "channel/slot.h"
#include "message.wyq.h"
#include "platform/users.h"
#include "server/terminal/terminal_output.h"
#include "server/terminal/terminal_pty.h"
#include "wyq_common/error.h"

namespace server::terminal_service {

using Clock = std::chrono::steady_clock;

inline constexpr size_t MAX_TERMINAL_SERVICES = 100;
// One peer may hold this many of them, so that it cannot fill the table: counted by
// its id, and by its address (an IPv6 /64 counts as one), which it cannot choose.
inline constexpr size_t MAX_TERMINAL_SERVICES_PER_PEER = 10;
// The last places of the table go only to an address that holds none yet.
inline constexpr size_t TERMINAL_SERVICES_KEPT_FOR_NEWCOMERS = 10;
// Every session is a shell with two threads; a peer may not start them without bound.
inline constexpr size_t MAX_SESSIONS_PER_SERVICE = 32;

// A shell process of ours. Its status is kept once seen, so the pid is never
// waited for twice (it may belong to another process by then).
struct ShellChild {
  pid_t pid = 0;
  std::optional<int> status;
  // The exit code when it has ended, without waiting; a failure when it cannot be asked.
  wyq_common::Result<std::optional<int>> try_wait();
  // Hang-up, up to five checks 50 ms apart, then SIGKILL.
  wyq_common::Result<void> kill();
};

struct ReplayIdle {};
struct ReplayNone {};
using PendingReplay = std::variant<ReplayIdle, ReplayNone, Bytes>;

// The two resizes that make the programs in a terminal redraw: none pending, the
// temporary size first, then the stored size again.
enum class RedrawPhase : uint8_t { None, TempResize, Restore };

struct TerminalSession {
  std::mutex mu;
  std::shared_ptr<InputChannel> input_tx;
  std::shared_ptr<OutputChannel> output_rx;
  OutputBuffer output_buffer;
  PendingReplay pending_replay = ReplayNone{};
  RedrawPhase redraw_phase = RedrawPhase::None;
  uint8_t redraw_attempts = 0;
  Clock::time_point last_activity = Clock::now();
  std::shared_ptr<std::atomic<bool>> exiting = std::make_shared<std::atomic<bool>>(false);
  // Whether a service loop drains the output: the reader waits for room only then.
  std::shared_ptr<std::atomic<bool>> attached = std::make_shared<std::atomic<bool>>(true);
  int pty = -1;  // the master end, for resizing
  std::optional<ShellChild> child;
  uint32_t pid = 0;
  uint16_t rows = 0;
  uint16_t cols = 0;
  bool exit_noticed = false;
  // When the loop first saw the reader finished while the shell still ran.
  std::optional<Clock::time_point> reader_done_at;

  TerminalSession() = default;
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;
  ~TerminalSession();
  // With exclusive access (lock held, or the last handle going).
  void teardown();
  bool reader_finished() const { return !output_rx || output_rx->sender_closed(); }
};
using SessionPtr = std::shared_ptr<TerminalSession>;

struct TerminalService {
  std::mutex mu;
  std::string service_id;
  Clock::time_point last_activity = Clock::now();
  std::map<int32_t, SessionPtr> sessions;
  bool is_persistent = false;
  bool needs_session_sync = false;
  // Raised by the sessions' readers; the loop waits on it between passes.
  std::shared_ptr<OutputSignal> output_signal = std::make_shared<OutputSignal>();
  bool is_user = false;  // a user's own service: another user's login is refused
  // Who attached first (peer id and terminal user): the id is the peer's choice, so
  // another owner must never get this shell or its history.
  std::string owner;
  // The address of the login that made it (its limit key); empty when none did.
  std::string address;
  // The account its shells run as; nothing: the server's own.
  std::optional<platform::UserEntry> run_as;
};
using TerminalServicePtr = std::shared_ptr<TerminalService>;

using ServiceMap = std::unordered_map<std::string, TerminalServicePtr>;
using ServiceRegistry = channel::Slot<ServiceMap>;
ServiceRegistry& terminal_services();

using PendingChildren = channel::Slot<std::vector<ShellChild>>;
PendingChildren& pending_children();

TerminalServicePtr get_service(std::string_view service_id);
void set_persistent(std::string_view service_id, bool persistent);
// Registered services plus shells not reaped yet.
size_t session_count();
void release_child(ShellChild child);

// One peer request on the service of the id: nothing to send, a response, or a
// failure the connection reports as "Failed to handle action: {}".
wyq_common::Result<std::optional<message::TerminalResponse>> handle_action(const std::string& service_id,
                                                                           const message::TerminalAction& action);

}  // namespace server::terminal_service
