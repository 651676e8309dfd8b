#pragma once

// The process-wide registry of terminal services by service id, and the start of
// the service a terminal session subscribes to.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "message.wyq.h"
#include "server/core/service.h"
#include "wyq_common/error.h"

namespace server::terminal_service {

inline constexpr size_t MAX_TERMINAL_SERVICES = 100;

// One terminal service's record; the terminal sessions it holds come with the
// terminal itself.
class TerminalSessions;

struct TerminalService {
  TerminalService();
  ~TerminalService();
  std::mutex mu;
  std::unique_ptr<TerminalSessions> sessions;  // under `mu`
  std::string service_id;
  bool persistent = false;
  bool is_user = false;      // a user's own service: another user's login is refused
  bool needs_attach = false;  // set by a login, read by the service loop
  // Who attached first (peer id and terminal user): the id is the peer's choice, so
  // another owner must never get this shell or its history.
  std::string owner;
  // Clean-up bookkeeping, under the registry's lock: seen without a subscribed
  // service on the last pass.
  bool idle_last_pass = false;
};
using TerminalServicePtr = std::shared_ptr<TerminalService>;

// Under the registry's lock: the record of the id, made when missing ("Creating new
// terminal service: {} (persistent: {})"); "Maximum number of terminal services
// (100) reached" when the id is unknown and the registry is full.
wyq_common::Result<TerminalServicePtr> get_or_create_service(const std::string& service_id, bool persistent);
TerminalServicePtr find_service(std::string_view service_id);
// A login's record: the one of `service_id` when it is new or has this owner; for
// another owner a fresh "ts_" id is made and written back to `service_id`.
wyq_common::Result<TerminalServicePtr> claim_service(std::string& service_id, bool persistent,
                                                     const std::string& owner);
size_t service_count();
// The is-user flag of a service, for the terminal owner check.
std::optional<bool> service_is_user(std::string_view service_id);

// Starts the process-wide clean-up thread once; it runs a pass every five minutes.
void ensure_cleanup_thread();
bool cleanup_thread_started();
inline constexpr std::chrono::seconds kCleanupInterval{300};
// One pass of the clean-up: drops the non-persistent records whose service had no
// subscriber on this pass and the one before; returns their ids.
std::vector<std::string> cleanup_pass();

// The service named by the id, with its thread; the terminal I/O comes with the
// terminal itself, until then the thread only waits for its end. Releasing the
// handle ends the thread.
std::unique_ptr<Service> new_terminal_service(const std::string& service_id);

// The peer's terminal request on the service of the id, under the record's lock:
// "Terminal service {} not found" when login made no record for it.
wyq_common::Result<std::optional<message::TerminalResponse>> run_action(const std::string& service_id,
                                                                        const message::TerminalAction& action);
// Installs `run_action` as the session's terminal runner.
void install_terminal_runner();

// Empties the registry (tests).
void clear_for_test();

}  // namespace server::terminal_service
