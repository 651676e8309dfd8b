// The process-wide lists of incoming connections and their guards.

#include "server/core/registries.h"

#include <algorithm>

namespace server {

AliveConnIds& ALIVE_CONN_IDS() {
  static AliveConnIds list;
  return list;
}

AliveConnGuard::AliveConnGuard(ConnId id) : id_(id), held_(true) {
  ALIVE_CONN_IDS().with([&](std::vector<ConnId>& ids) { ids.push_back(id); });
}

AliveConnGuard::AliveConnGuard(AliveConnGuard&& other) noexcept : id_(other.id_), held_(other.held_) {
  other.held_ = false;
}

AliveConnGuard::~AliveConnGuard() { release(); }

void AliveConnGuard::release() {
  if (!held_) return;
  held_ = false;
  ALIVE_CONN_IDS().with([&](std::vector<ConnId>& ids) { std::erase(ids, id_); });
}

ControlPermissionConns& CONTROL_PERMISSION_CONNS() {
  static ControlPermissionConns list;
  return list;
}

ControlPermissionGuard::ControlPermissionGuard(ConnId id, SharedControlPermissions permissions)
    : id_(id), present_(permissions != nullptr), permissions_(std::move(permissions)) {
  if (!present_) return;
  CONTROL_PERMISSION_CONNS().with([&](ControlPermissionEntries& entries) { entries.emplace_back(id_, permissions_); });
}

ControlPermissionGuard::ControlPermissionGuard(ControlPermissionGuard&& other) noexcept
    : id_(other.id_), present_(other.present_), permissions_(std::move(other.permissions_)) {
  other.present_ = false;
}

ControlPermissionGuard::~ControlPermissionGuard() { release(); }

void ControlPermissionGuard::release() {
  if (!present_) return;
  present_ = false;
  CONTROL_PERMISSION_CONNS().with([&](ControlPermissionEntries& entries) {
    std::erase_if(entries, [&](const auto& entry) { return entry.first == id_; });
  });
  permissions_.reset();
}

SharedControlPermissions control_permissions_of(ConnId id) {
  return CONTROL_PERMISSION_CONNS().with([&](ControlPermissionEntries& entries) -> SharedControlPermissions {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& entry) { return entry.first == id; });
    return it == entries.end() ? nullptr : it->second;
  });
}

std::optional<bool> control_permissions_remote_modify() {
  return CONTROL_PERMISSION_CONNS().with([&](ControlPermissionEntries& entries) -> std::optional<bool> {
    bool denied = false, allowed = false;
    for (const auto& [id, permissions] : entries) {
      if (!permissions) continue;
      // Bits 22-23: 1 not allowed, 2 allowed; 0 and 3 say nothing.
      const auto v = (permissions->permissions >> 22) & 3;
      denied = denied || v == 1;
      allowed = allowed || v == 2;
    }
    if (denied) return false;
    if (allowed) return true;
    return std::nullopt;
  });
}

AuthedConns& AUTHED_CONNS() {
  static AuthedConns list;
  return list;
}

}  // namespace server
