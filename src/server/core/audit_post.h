#pragma once

// Audit records to the management API: the address of each record kind and the
// delivery of one record with up to three attempts, a back-off and a deadline.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "channel/mailbox.h"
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
void post_seq_loop(channel::MailboxReceiver<std::pair<std::string, nlohmann::json>> queue, AuditPostClock clock = {});

// Records that may outlive the connection asking for them (file audits, alarms)
// go to one poster of the process: an event loop and a thread of its own, at most
// kAuditPostsInFlight posts at a time and kAuditPostsQueued waiting, so that a
// flood costs neither a thread per record nor unbounded memory.
inline constexpr size_t kAuditPostsInFlight = 4;
inline constexpr size_t kAuditPostsQueued = 256;

// Queues one record; false (and a log line) when the queue is full. The outcome
// of the post is only logged.
bool post_audit_task(std::string url, nlohmann::json value, AuditPostClock clock = {});

// Connection records ("new", "authorized", "close") go to a second poster of the
// process with one post at a time, so that they keep their order; a handshake
// that never logs in costs two queue entries, not a thread. The records of
// connections that logged in wait in a lane of their own, posted first and never
// dropped for the others; when kConnAuditPostsQueued wait in a lane, its records
// are dropped with a counted warning. The lane of a connection that never logged in:
enum class ConnAuditLane : uint8_t { PreLogin, LoggedIn };
inline constexpr size_t kConnAuditPostsQueued = 1024;
inline constexpr size_t kAuditDropsPerWarning = 256;
bool post_conn_audit_task(std::string url, nlohmann::json value, AuditPostClock clock = {});
// A record of connection `conn_id`: once one goes in the logged-in lane, the
// connection's records still waiting in the other move ahead with it.
bool post_conn_audit_task(std::string url, nlohmann::json value, int32_t conn_id, ConnAuditLane lane,
                          AuditPostClock clock = {});

// Alarms are posted at most once a minute for one address and kind, and at most
// kAlarmPostsPerMinute a minute in all: a flood of refused logins must not turn
// into a flood of posts to the console. True when this one may go; `now` is the
// caller's steady clock.
inline constexpr size_t kAlarmPostsPerMinute = 120;
bool alarm_post_due(const std::string& address, uint8_t typ, std::chrono::steady_clock::time_point now);
// Forgets the alarms posted so far, as in a new process (the test programs between tests).
void forget_alarm_posts();

// Blocks until every record queued so far has been posted or dropped (for tests).
void wait_audit_posts_idle();

// Records dropped so far because a queue was full.
size_t dropped_audit_posts();

}  // namespace server
