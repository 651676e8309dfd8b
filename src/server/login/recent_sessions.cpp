// The store of recent logins.

#include "server/login/recent_sessions.h"

#include <sodium.h>

#include "server/login/password_check.h"
#include "wyq_common/log.h"

namespace server {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::connection";

void wipe_recent_secret(std::string& text) {
  if (!text.empty()) sodium_memzero(text.data(), text.size());
}

}  // namespace

RecentSessionKey recent_session_key(const message::LoginRequest& request) {
  return RecentSessionKey{request.my_id, request.my_name, request.session_id};
}

RecentSession::RecentSession(std::string password, incoming::ConnClock::time_point now, bool done)
    : last_seen(std::make_shared<LastSeenCell>()), two_factor_done(done), password_(std::move(password)) {
  last_seen->second = now;
}

RecentSession::~RecentSession() { wipe_recent_secret(password_); }

void RecentSession::set_password(std::string_view password) {
  wipe_recent_secret(password_);
  password_.assign(password);
}

RecentSessions& RECENT_SESSIONS() {
  static RecentSessions* store = new RecentSessions();  // lives until exit
  return *store;
}

void clear_recent_sessions_for_test() { RECENT_SESSIONS().set({}); }

void record_temporary_password_session(const RecentSessionKey& key, std::string_view password,
                                       incoming::ConnClock::time_point now) {
  RECENT_SESSIONS().with([&](RecentSessionMap& entries) {
    auto it = entries.find(key);
    if (it != entries.end()) {
      it->second.set_password(password);
      it->second.two_factor_done = false;
      return;
    }
    entries.try_emplace(key, std::string(password), now, false);
  });
}

void mark_recent_session_two_factor(const RecentSessionKey& key, incoming::ConnClock::time_point now) {
  RECENT_SESSIONS().with([&](RecentSessionMap& entries) {
    auto it = entries.find(key);
    if (it != entries.end()) {
      it->second.two_factor_done = true;
      return;
    }
    entries.try_emplace(key, std::string(), now, true);
  });
}

void purge_recent_sessions(incoming::ConnClock::time_point now) {
  RECENT_SESSIONS().with([&](RecentSessionMap& entries) {
    std::erase_if(entries, [now](const auto& entry) {
      std::lock_guard cell_lock(entry.second.last_seen->first);
      // An instant after now (it cannot be compared) keeps its entry.
      const auto seen = entry.second.last_seen->second;
      return seen <= now && now - seen >= kRecentSessionLifetime;
    });
  });
}

std::shared_ptr<LastSeenCell> recent_session_last_seen(const RecentSessionKey& key) {
  return RECENT_SESSIONS().with([&](RecentSessionMap& entries) -> std::shared_ptr<LastSeenCell> {
    auto it = entries.find(key);
    if (it == entries.end()) return nullptr;
    return it->second.last_seen;
  });
}

std::optional<RecentSessionView> find_recent_session(const RecentSessionKey& key) {
  return RECENT_SESSIONS().with([&](RecentSessionMap& entries) -> std::optional<RecentSessionView> {
    auto it = entries.find(key);
    if (it == entries.end()) return std::nullopt;
    return RecentSessionView{it->second.password(), it->second.two_factor_done};
  });
}

std::optional<bool> remove_recent_session_if(const RecentSessionKey& key, const std::function<bool()>& decide) {
  return RECENT_SESSIONS().with([&](RecentSessionMap& entries) -> std::optional<bool> {
    auto it = entries.find(key);
    if (it == entries.end()) return std::nullopt;
    if (!decide()) return false;
    entries.erase(it);
    return true;
  });
}

bool remove_recent_session(const RecentSessionKey& key) {
  return remove_recent_session_if(key, [] { return true; }).value_or(false);
}

bool is_recent_session(const RecentSessionKey& key, bool two_factor, const LoginChallenge& login,
                       incoming::ConnClock::time_point now) {
  purge_recent_sessions(now);
  std::string password;
  bool two_factor_done = false;
  const bool found = RECENT_SESSIONS().with([&](RecentSessionMap& entries) {
    auto it = entries.find(key);
    if (it == entries.end()) return false;
    password = it->second.password();
    two_factor_done = it->second.two_factor_done;
    return true;
  });
  if (!found) return false;
  bool recent = false;
  if (!login.answer.empty()) recent = two_factor ? two_factor_done : check_password(password, login);
  wipe_recent_secret(password);
  if (recent) WLOG_INFO("is recent session");
  return recent;
}

}  // namespace server
