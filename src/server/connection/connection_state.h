#pragma once

// The members of a Connection, for its own .cpp files only: kept out of
// connection.h so that its includers do not compile (or link) what the record holds.
// Owned by the session's task like the record itself; nothing here locks.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include "channel/mailbox.h"
#include "incoming/conn_clock.h"
#include "incoming/peer_limits.h"
#include "incoming/unauthenticated.h"
#include "ipc/data.h"
#include "server/connection/connection.h"
#include "server/connection/connection_hooks.h"
#include "server/connection/permissions.h"
#include "server/core/queues.h"
#include "server/core/registries.h"
#include "wyq_common/stream/stream.h"
#include "wyqs_http/sync.h"

namespace server {

struct Connection::State {
  State(wyq_common::Stream s, const asio::any_io_executor& ex, std::weak_ptr<Server> srv);

  // Channels, first: the record's senders are made from them.
  channel::MailboxReceiver<ipc::Data> rx_from_cm;
  // Kept for the whole loop, so the receiver never reports closed while it runs.
  channel::MailboxSender<ipc::Data> tx_from_cm = rx_from_cm.sender();
  std::optional<channel::MailboxReceiver<ipc::Data>> rx_to_cm{std::in_place, kToCmCapacity,
                                                              "to-cm"};  // until the manager task takes it
  channel::MailboxSender<ipc::Data> tx_to_cm = rx_to_cm->sender();
  QueueReceiver rx_main, rx_video;
  channel::MailboxReceiver<ipc::Data> rx_privacy_exit{kDataChannelCapacity, "connection data"};
  channel::MailboxSender<ipc::Data> tx_privacy_exit = rx_privacy_exit.sender();
  wyqs_http::sync::SignalReceiver web_console = wyqs_http::sync::subscribe_signal();

  // ---- the record ----
  ConnSubscriber inner;
  std::weak_ptr<Server> server;
  wyq_common::Stream stream;
  asio::ip::tcp::endpoint peer_addr;
  std::string ip;
  std::optional<std::string> conn_audit_ref;
  incoming::UnauthenticatedConnGuard unauth_guard;
  // The session's place among the server's, taken when the login is accepted.
  std::optional<incoming::SessionGuard> session_guard;
  // The session key is in force; a session without it was allowed by the handshake's
  // fallback, and the login, the manager and the audit may look at that.
  bool secured = false;
  bool closed = false;
  std::set<std::string> scope_violations_seen;
  bool services_joined = false;
  std::optional<incoming::ConnClock::time_point> last_test_delay;
  uint32_t network_delay = 0;
  std::optional<std::pair<incoming::ConnClock::time_point, uint64_t>> auto_disconnect_timer;
  std::shared_ptr<std::pair<std::mutex, incoming::ConnClock::time_point>> recv_time_cell;
  std::string conn_audit_url;

  // The loop's own state.
  incoming::ConnClock::time_point last_recv_time{};
  PacedInterval test_delay_timer = PacedInterval::starting_now(std::chrono::seconds(1));
  PacedInterval second_timer = PacedInterval::starting_now(std::chrono::seconds(1));

  // The wake-up of every source, and the one read of the peer that may be in flight.
  std::shared_ptr<ConnWaker> waker_;
  std::shared_ptr<wyq_common::PeerRead> peer_read_;
  std::optional<AliveConnGuard> alive_guard_;
  std::optional<ControlPermissionGuard> permission_guard_;
  Permissions permissions_;
  // The handlers are made by the Connection once the members above exist, in this order.
  std::unique_ptr<FileHandler> files_;
  std::unique_ptr<VoiceHandler> voice_;
  std::unique_ptr<ForwardHandler> forward_;
  std::unique_ptr<TerminalHandler> terminal_;
  std::unique_ptr<ClipboardHandler> clipboard_;
  std::unique_ptr<InputHandler> input_;
  std::unique_ptr<DisplayHandler> display_;
  // After the handlers it is lent.
  std::unique_ptr<LoginHandler> login_;
  // Last: it is lent the handlers above.
  std::unique_ptr<ControlHandler> control_;
  ConnectionHooks hooks_;
};

}  // namespace server
