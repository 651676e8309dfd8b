#pragma once

// Logins remembered for a moment, so that a controller that lost its connection
// and comes straight back with the same identity, name and session id is taken
// again: with the temporary password it used (even when that has been rotated
// since), and without a second two-factor code. An entry lives until 30 s after
// the last message of the authorised connection that holds it.

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "channel/slot.h"
#include "incoming/conn_clock.h"
#include "message.wyq.h"

namespace server {

inline constexpr auto kRecentSessionLifetime = std::chrono::seconds(30);

struct RecentSessionKey {
  std::string id;
  std::string name;
  uint64_t session_id = 0;
  auto operator<=>(const RecentSessionKey&) const = default;
};
// (my_id, my_name, session_id) of the login.
RecentSessionKey recent_session_key(const message::LoginRequest& request);

// The instant of the last message; the same cell type as Connection::recv_time_cell,
// which the main loop refreshes before each message is dispatched.
using LastSeenCell = std::pair<std::mutex, incoming::ConnClock::time_point>;

class RecentSession {
 public:
  RecentSession(std::string password, incoming::ConnClock::time_point now, bool two_factor_done);
  RecentSession(const RecentSession&) = delete;
  RecentSession& operator=(const RecentSession&) = delete;
  ~RecentSession();

  // The temporary password that was accepted; empty for a two-factor-only entry.
  const std::string& password() const { return password_; }
  void set_password(std::string_view password);

  std::shared_ptr<LastSeenCell> last_seen;
  bool two_factor_done = false;

 private:
  std::string password_;
};

using RecentSessionMap = std::map<RecentSessionKey, RecentSession>;
using RecentSessions = channel::Slot<RecentSessionMap>;
RecentSessions& RECENT_SESSIONS();
void clear_recent_sessions_for_test();

// A temporary-password login: a present entry takes the password and loses its
// two-factor mark (its last_seen stays); otherwise a new entry is made.
void record_temporary_password_session(const RecentSessionKey& key, std::string_view password,
                                       incoming::ConnClock::time_point now);
// An accepted two-factor code: the entry gets the mark, or a new entry is made
// with an empty password.
void mark_recent_session_two_factor(const RecentSessionKey& key, incoming::ConnClock::time_point now);
// Removes every entry whose last_seen lies kRecentSessionLifetime or more before now.
void purge_recent_sessions(incoming::ConnClock::time_point now);

// The entry's last-seen cell, to be kept by the authorised connection.
std::shared_ptr<LastSeenCell> recent_session_last_seen(const RecentSessionKey& key);
// Copy of the entry's password and mark (tests).
struct RecentSessionView {
  std::string password;
  bool two_factor_done = false;
};
std::optional<RecentSessionView> find_recent_session(const RecentSessionKey& key);

// Runs `decide` under the store's lock when `key` has an entry and removes the
// entry when it answers true: none when there was no entry, else whether it was
// removed. The session removal guard takes the authorised-connection list's lock
// inside `decide` (store first, then list).
std::optional<bool> remove_recent_session_if(const RecentSessionKey& key, const std::function<bool()>& decide);
// Removes the entry; false when there was none.
bool remove_recent_session(const RecentSessionKey& key);

struct LoginChallenge;  // server/password_check.h

// Whether the peer of `key` logged in moments ago: purges stale entries first.
// two_factor false: the entry's password must pass check_password against this
// login (the caller then sets login_origin 2). two_factor true: the entry must
// carry the two-factor mark (the caller sets auth_type 1). Always false when the
// login carried no password digest. Logs "is recent session" on a true answer.
bool is_recent_session(const RecentSessionKey& key, bool two_factor, const LoginChallenge& login,
                       incoming::ConnClock::time_point now);

}  // namespace server
