// The process-wide lists of incoming connections and their guards.

#include "server/core/registries.h"

#include <algorithm>

#include "server/connection/terminal_service.h"
#include "server/desktop/wakelock.h"
#include "wyq_common/log.h"

namespace server {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::registries";

}  // namespace

AliveConnIds& ALIVE_CONN_IDS() {
  static AliveConnIds list;
  return list;
}

AliveConnGuard::AliveConnGuard(ConnId id) : id_(id), held_(true) {
  auto& list = ALIVE_CONN_IDS();
  std::lock_guard lock(list.mu);
  list.ids.push_back(id);
}

AliveConnGuard::AliveConnGuard(AliveConnGuard&& other) noexcept : id_(other.id_), held_(other.held_) {
  other.held_ = false;
}

AliveConnGuard::~AliveConnGuard() { release(); }

void AliveConnGuard::release() {
  if (!held_) return;
  held_ = false;
  auto& list = ALIVE_CONN_IDS();
  std::lock_guard lock(list.mu);
  std::erase(list.ids, id_);
}

ControlPermissionConns& CONTROL_PERMISSION_CONNS() {
  static ControlPermissionConns list;
  return list;
}

ControlPermissionGuard::ControlPermissionGuard(ConnId id, SharedControlPermissions permissions)
    : id_(id), present_(permissions != nullptr), permissions_(std::move(permissions)) {
  if (!present_) return;
  auto& list = CONTROL_PERMISSION_CONNS();
  std::lock_guard lock(list.mu);
  list.entries.emplace_back(id_, permissions_);
}

ControlPermissionGuard::ControlPermissionGuard(ControlPermissionGuard&& other) noexcept
    : id_(other.id_), present_(other.present_), permissions_(std::move(other.permissions_)) {
  other.present_ = false;
}

ControlPermissionGuard::~ControlPermissionGuard() { release(); }

void ControlPermissionGuard::release() {
  if (!present_) return;
  present_ = false;
  auto& list = CONTROL_PERMISSION_CONNS();
  {
    std::lock_guard lock(list.mu);
    std::erase_if(list.entries, [&](const auto& entry) { return entry.first == id_; });
  }
  permissions_.reset();
}

SharedControlPermissions control_permissions_of(ConnId id) {
  auto& list = CONTROL_PERMISSION_CONNS();
  std::lock_guard lock(list.mu);
  auto it = std::find_if(list.entries.begin(), list.entries.end(), [&](const auto& entry) { return entry.first == id; });
  return it == list.entries.end() ? nullptr : it->second;
}

std::optional<bool> control_permissions_remote_modify() {
  auto& list = CONTROL_PERMISSION_CONNS();
  std::lock_guard lock(list.mu);
  bool denied = false, allowed = false;
  for (const auto& [id, permissions] : list.entries) {
    if (!permissions) continue;
    // Bits 22-23: 1 not allowed, 2 allowed; 0 and 3 say nothing.
    const auto v = (permissions->permissions >> 22) & 3;
    denied = denied || v == 1;
    allowed = allowed || v == 2;
  }
  if (denied) return false;
  if (allowed) return true;
  return std::nullopt;
}

AuthedConns& AUTHED_CONNS() {
  static AuthedConns list;
  return list;
}

uint64_t open_session_count() {
  size_t authed_count = 0;
  {
    auto& authed = AUTHED_CONNS();
    std::lock_guard lock(authed.mu);
    authed_count = authed.entries.size();
  }
  return static_cast<uint64_t>(authed_count + terminal_service::session_count());
}

void report_authed_counts() {
  auto& list = AUTHED_CONNS();
  // Two lockings: a change in between is corrected by the next report.
  size_t total = 0;
  {
    std::lock_guard lock(list.mu);
    total = list.entries.size();
  }
  size_t remote = 0;
  {
    std::lock_guard lock(list.mu);
    remote = static_cast<size_t>(std::count_if(list.entries.begin(), list.entries.end(),
                                               [](const AuthedConn& c) { return c.kind == AuthorizedConnType::Remote; }));
  }
  auto& slot = WAKELOCK_SENDER();
  std::lock_guard lock(slot.mu);
  if (auto sent = slot.sender.push({total, remote}); !sent) {
    WLOG_DEBUG("{}, libtarnovel::server::connection::raii:src/server/connection:6936:13", sent.error().message);
  }
}

}  // namespace server
