#pragma once

// Process-wide lists of the incoming connections that other code consults without
// knowing the connection: the ones alive, the ones started with control
// permissions, and the authorised ones, whose counts drive the wake lock. Entries
// are removed by guards the connection owns, so they go however it ends.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "channel/slot.h"
#include "rendezvous.wyq.h"
#include "server/core/queues.h"

namespace server {

// The kind of an authorised session; a connection's login_kind, 255 before login.
enum class AuthorizedConnType : uint8_t { Remote = 0, FileTransfer = 1, PortForward = 2, ViewCamera = 3, Terminal = 4 };
inline constexpr uint8_t kNoLoginKind = 255;

using AliveConnIds = channel::Slot<std::vector<ConnId>>;  // start order
AliveConnIds& ALIVE_CONN_IDS();

class AliveConnGuard {
 public:
  // Appends `id` to ALIVE_CONN_IDS.
  explicit AliveConnGuard(ConnId id);
  AliveConnGuard(AliveConnGuard&& other) noexcept;
  AliveConnGuard& operator=(AliveConnGuard&&) = delete;
  ~AliveConnGuard();
  void release();

 private:
  ConnId id_;
  bool held_;
};

using SharedControlPermissions = std::shared_ptr<const rendezvous::ControlPermissions>;
using ControlPermissionEntries = std::vector<std::pair<ConnId, SharedControlPermissions>>;
using ControlPermissionConns = channel::Slot<ControlPermissionEntries>;
ControlPermissionConns& CONTROL_PERMISSION_CONNS();

class ControlPermissionGuard {
 public:
  // Appends (id, permissions) when `permissions` is set; otherwise holds nothing.
  ControlPermissionGuard(ConnId id, SharedControlPermissions permissions);
  ControlPermissionGuard(ControlPermissionGuard&& other) noexcept;
  ControlPermissionGuard& operator=(ControlPermissionGuard&&) = delete;
  ~ControlPermissionGuard();
  void release();
  bool present() const { return present_; }

 private:
  ConnId id_;
  bool present_;
  SharedControlPermissions permissions_;
};

// The permissions of a running connection, when it was started with some.
SharedControlPermissions control_permissions_of(ConnId id);
// The remote-modify setting over every session started with permissions: false when
// one forbids it, else true when one allows it, else none.
std::optional<bool> control_permissions_remote_modify();

struct AuthedConn {
  std::string peer_id;
  std::string peer_name;
  uint64_t session_id = 0;
  std::optional<QueueSender> sender;  // the connection's main queue
  ConnId conn_id = 0;
  bool newer_windows_peer = false;
  AuthorizedConnType kind = AuthorizedConnType::Remote;
};
using AuthedConns = channel::Slot<std::vector<AuthedConn>>;
AuthedConns& AUTHED_CONNS();

}  // namespace server
