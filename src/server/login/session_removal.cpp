// The session removal guard.

#include "server/login/session_removal.h"

#include <algorithm>

#include "server/core/registries.h"
#include "wyq_common/log.h"

namespace server {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::connection::raii";

bool same_session(const AuthedConn& c, const RecentSessionKey& key) {
  return c.peer_id == key.id && c.peer_name == key.name && c.session_id == key.session_id;
}

}  // namespace

bool may_remove_recent_session(ConnId conn_id, const RecentSessionKey& key) {
  auto& list = AUTHED_CONNS();
  const bool is_remote = list.with([&](std::vector<AuthedConn>& entries) {
    return std::any_of(entries.begin(), entries.end(), [&](const AuthedConn& c) {
      return c.conn_id == conn_id && c.kind == AuthorizedConnType::Remote;
    });
  });
  if (is_remote) return true;
  const bool other_remote = list.with([&](std::vector<AuthedConn>& entries) {
    return std::any_of(entries.begin(), entries.end(), [&](const AuthedConn& c) {
      return c.conn_id != conn_id && c.kind == AuthorizedConnType::Remote && same_session(c, key);
    });
  });
  return !other_remote;
}

void check_remove_session(ConnId conn_id, const RecentSessionKey& key, const RecentSessionRemoveIf& store) {
  if (!store) return;
  store(key, [&] {
    const bool remove = may_remove_recent_session(conn_id, key);
    if (remove) {
      WLOG_INFO("remove session");
    } else {
      WLOG_INFO("skip remove session");
    }
    return remove;
  });
}

void check_remove_session(ConnId conn_id, const RecentSessionKey& key) {
  check_remove_session(conn_id, key, [](const RecentSessionKey& k, const std::function<bool()>& remove_now) {
    return remove_recent_session_if(k, remove_now).has_value();
  });
}

}  // namespace server
