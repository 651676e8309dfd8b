#pragma once

// Audit records to the management API: the address of each record kind and the
// delivery of one record with up to three attempts, a back-off and a deadline.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "server/mailbox.h"
#include "wyq_common/error.h"

namespace server {

inline constexpr int kAuditAttempts = 3;
inline constexpr std::chrono::seconds kAuditDeadline{120};
inline constexpr size_t kAuditErrorChars = 128;

// "{api}/api/audit/{typ}", or empty when there is no API server or it is the
// public service (nothing is audited there).
std::string audit_url(std::string_view api_server, std::string_view custom_rendezvous_server, std::string_view typ);

// The wait before the next attempt (10 s after the first, 30 s after the second).
std::chrono::seconds audit_backoff(int failed_attempt);

// The poster's clock and sleep; tests drive both, so no test waits for real.
struct AuditPostClock {
  std::function<std::chrono::steady_clock::time_point()> now;  // empty: the steady clock
  std::function<asio::awaitable<void>(std::chrono::seconds)> sleep;  // empty: a timer on the caller's executor
};

// Posts the compact JSON text; the response body, or the error of the last attempt.
asio::awaitable<wyq_common::Result<std::string>> post_audit_with_retry(std::string url, nlohmann::json value,
                                                                      AuditPostClock clock = {});

// The same on a private event loop, for a thread of its own.
wyq_common::Result<std::string> post_audit_with_retry_blocking(std::string url, nlohmann::json value,
                                                               AuditPostClock clock = {});

// Posts the records of one connection in queue order; returns when the queue is
// closed and drained. Blocks: run it on a thread of its own.
void post_seq_loop(MailboxReceiver<std::pair<std::string, nlohmann::json>> queue, AuditPostClock clock = {});

// One record posted by a detached task on `ex` (file audits and alarms); the
// outcome is only logged.
void post_audit_task(const asio::any_io_executor& ex, std::string url, nlohmann::json value,
                     AuditPostClock clock = {});

}  // namespace server
