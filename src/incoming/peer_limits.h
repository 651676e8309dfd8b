#pragma once

// What one peer address (an IPv6 /64 counts as one) may hold of the server once
// its streams come in: a share of the frame memory budget, so that one peer
// cannot take the memory every other peer's frames need, and a number of logged-in
// sessions, each with its threads, as the whole server may (a login past either
// bound is refused with its own text).
//
// Both tables are locked for one lookup or update; nothing is awaited under them.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>

#include "incoming/unauthenticated.h"
#include "wyq_common/error.h"
#include "wyq_common/tcp/frame_budget.h"

namespace incoming {

inline constexpr size_t MAX_SESSIONS_PER_IP = 16;
inline constexpr size_t MAX_SESSIONS = 64;
inline constexpr std::string_view kTooManySessionsFromAddress = "Too many sessions from this address";
inline constexpr std::string_view kTooManySessions = "Too many sessions on this device";

// The budget that every incoming stream's share counts against: the process's
// (in a test build PT_FRAME_BUDGET_MB, 1 to 256, takes less of it).
wyq_common::tcp::FrameBudget& incoming_frame_budget();
// The share of `ip`: half of the incoming budget, for all its streams together.
std::shared_ptr<wyq_common::tcp::FrameBudget> frame_share(const asio::ip::address& ip);

// The number of sessions the server keeps (in a test build PT_SESSIONS_MAX, 1 to
// MAX_SESSIONS, lowers it).
size_t max_sessions();

// One logged-in session's place; given back when it ends.
class SessionGuard {
 public:
  SessionGuard(SessionGuard&& other) noexcept;
  SessionGuard& operator=(SessionGuard&&) = delete;
  ~SessionGuard();

 private:
  friend wyq_common::Result<SessionGuard> admit_session(const asio::ip::address& ip);
  explicit SessionGuard(asio::ip::address key) : key_(key), held_(true) {}
  asio::ip::address key_;
  bool held_ = false;
};

// A place for a session of `ip`, or the refusal for the peer (kTooManySessions...).
wyq_common::Result<SessionGuard> admit_session(const asio::ip::address& ip);
size_t session_total();

// The log lines of connections that have not logged in: kPreLoginLinesPerAddress a
// minute for one address and kPreLoginLines for all, so that a flood of handshakes
// cannot rotate the log out. Nothing when the line is left out; else the text to end
// it with (how many were left out before it).
// A handshake that leaves at the challenge writes six: ten such a minute from one
// address, a hundred from all, are logged whole.
inline constexpr size_t kPreLoginLinesPerAddress = 60;
inline constexpr size_t kPreLoginLines = 600;
std::optional<std::string> prelogin_log_line(const asio::ip::address& ip);

}  // namespace incoming
