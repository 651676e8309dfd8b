#pragma once

// One incoming session on the controlled side, from the secured stream to its
// teardown. The record is owned by the session's task and never locked: services,
// the connection manager, the input thread and the web console reach it only
// through its channels, and every channel wakes the task when it fills.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <nlohmann/json_fwd.hpp>

#include "channel/mailbox.h"
#include "incoming/conn_clock.h"
#include "incoming/connection_host.h"
#include "incoming/peer_limits.h"
#include "incoming/unauthenticated.h"
#include "ipc/data.h"
#include "message.wyq.h"
#include "rendezvous.wyq.h"
#include "server/connection/connection_hooks.h"
#include "server/connection/permissions.h"
#include "server/connection/port.h"
#include "server/core/queues.h"
#include "server/core/registries.h"
#include "server/core/session_scope.h"
#include "wyq_common/stream/stream.h"
#include "wyqs_http/sync.h"

namespace wyq_common {
class PeerRead;
}

namespace server {

class Server;

inline constexpr auto kLoginDeadline = std::chrono::seconds(180);
inline constexpr auto kPeerSilenceLimit = std::chrono::seconds(30);
inline constexpr auto kSlowAudioLimit = std::chrono::milliseconds(1000);

// Forgets the peer's remembered login session unless another connection uses it.
void check_remove_session(ConnId id, const std::optional<message::LoginRequest>& login);

class FileHandler;
class VoiceHandler;
class ForwardHandler;
class TerminalHandler;
class ClipboardHandler;
class InputHandler;
class DisplayHandler;
class LoginHandler;
class ControlHandler;

class Connection final : public std::enable_shared_from_this<Connection>, public ConnectionPort {
 public:
  // Runs the whole session; returns when it is over and torn down.
  static asio::awaitable<void> start(std::optional<rendezvous::ControlPermissions> control_permissions,
                                     std::optional<std::string> conn_audit_ref, wyq_common::Stream stream,
                                     asio::ip::tcp::endpoint peer_addr, ConnId id, std::weak_ptr<Server> server,
                                     incoming::UnauthenticatedConnGuard unauth_guard, ConnectionHooks hooks = {});

  // ---- the port of its handlers ----
  ConnId id() const override { return inner.id; }
  asio::awaitable<void> send(const message::Message& msg) override;
  asio::awaitable<void> close(std::string reason, bool lock) override;
  wyq_common::Stream& peer_stream() override { return stream; }
  channel::MailboxSender<ipc::Data>& to_cm() override { return tx_to_cm; }
  const std::optional<message::LoginRequest>& login_request() const override;
  const std::string& peer_ip() const override { return ip; }
  asio::ip::address peer_address() const override { return peer_addr.address(); }
  const Permissions& permissions() const override { return permissions_; }
  Permissions& permissions() { return permissions_; }
  SessionKind session_kind() const override;
  void set_subscription(std::string_view service, bool on) override;
  bool views_camera() const override;
  int32_t shown_display() const override;
  void note_input() override;
  const video_service::WaylandCaptureHooks& video_capture() const override { return hooks_.video_capture; }
  const video_service::VideoServicesPtr& video() const override { return hooks_.video; }
  display_service::DisplayServiceState& displays() const override { return *hooks_.displays; }
  void open_cm_channel() override;
  void post_alarm_audit(uint8_t typ, nlohmann::json info) override;
  asio::awaitable<bool> accept_login() override;

  // ---- the handlers of the message families ----
  FileHandler& files() { return *files_; }
  const FileHandler& files() const { return *files_; }
  VoiceHandler& voice() { return *voice_; }
  const VoiceHandler& voice() const { return *voice_; }
  ForwardHandler& forward() { return *forward_; }
  const ForwardHandler& forward() const { return *forward_; }
  TerminalHandler& terminal() { return *terminal_; }
  const TerminalHandler& terminal() const { return *terminal_; }
  ClipboardHandler& clipboard() { return *clipboard_; }
  InputHandler& input() { return *input_; }
  const InputHandler& input() const { return *input_; }
  DisplayHandler& display() { return *display_; }
  const DisplayHandler& display() const { return *display_; }
  LoginHandler& login() { return *login_; }
  const LoginHandler& login() const { return *login_; }
  ControlHandler& control() { return *control_; }
  const ControlHandler& control() const { return *control_; }

  // ---- what tests and the fuzzer drive and look at ----
  // The peer's address, as run() takes it before the challenge.
  void set_peer(const asio::ip::tcp::endpoint& peer) {
    peer_addr = peer;
    ip = peer.address().to_string();
  }
  // One message of the peer, as the loop hands it; false leaves the loop.
  asio::awaitable<bool> on_message(message::Message msg);
  const ConnSubscriber& subscriber() const { return inner; }
  bool is_closed() const { return closed; }
  QueueReceiver& main_queue() { return rx_main; }
  // Until the manager's task takes it.
  std::optional<channel::MailboxReceiver<ipc::Data>>& to_cm_receiver() { return rx_to_cm; }

  // The Misc members of the authorised session: the display family's, else the
  // session control's; false ends it.
  asio::awaitable<bool> on_session_misc(message::Misc misc);
  // The authorised session's entries: the authorised list and its counts, changed
  // resolutions and the wallpaper, its entry in the server's rate controller.
  void release_session_resources();

  // Bounds of the channels that outside parties fill faster than the session may
  // drain them. A burst of file blocks stays far below the manager's bound.
  static constexpr size_t kToCmCapacity = 4096;
  static constexpr size_t kDataChannelCapacity = 1024;

  // The server's input record this connection's hooks hold.
  const input_service::InputStatePtr& input_record() const { return hooks_.input; }

  // Made by start only (tests give the server here); public for make_shared.
  Connection(ConnId id, wyq_common::Stream stream, const asio::any_io_executor& ex, std::weak_ptr<Server> server = {});
  ~Connection();

 private:
  enum class Step { Continue, Leave };

  asio::awaitable<void> run();
  asio::awaitable<void> main_loop();
  asio::awaitable<void> teardown();
  void release_guards();
  // Starts the one read of the peer that may be in flight; it keeps the record alive.
  void request_peer_read();
  asio::awaitable<void> wait_for_work();
  // The end of a log line, or nothing when the line is left out: the lines of a
  // connection that never logged in count against its address's quota.
  std::optional<std::string> quiet_unless_logged_in() const;

  // ---- replies ----
  asio::awaitable<void> send_login_error(std::string text);
  asio::awaitable<void> send_permission(message::PermissionInfo::Permission permission, bool enabled);
  asio::awaitable<void> send_close_reason(std::string reason);

  // ---- audits ----
  void init_audit_urls();
  void post_conn_audit(nlohmann::json body);

  // ---- the peer's messages by kind (connection_dispatch.cpp); false leaves the loop ----
  asio::awaitable<bool> on_session_message(message::Message msg);
  asio::awaitable<bool> on_scope_violation(const std::string& kind);
  void on_test_delay(message::Message msg);

  // ---- the accepted login (connection_session.cpp) ----
  // The gates' outcome, the port-forward target, the answer, the start.
  enum class Gate { Continue, StopTrue, StopFalse };
  asio::awaitable<bool> take_session_place();
  asio::awaitable<Gate> check_terminal_login();
  asio::awaitable<bool> setup_port_forward();
  // Sends the LoginResponse; false: the step stops (with true) after it.
  asio::awaitable<bool> send_login_response();
  // Its steps: the queries run side by side, the cameras or the displays described.
  struct AnswerQueries;
  AnswerQueries start_answer_queries(bool remote);
  asio::awaitable<void> send_display_answer(message::Message& msg, message::PeerInfo info, AnswerQueries& queries);
  asio::awaitable<void> start_session();
  // Forgets the authorisation when the connection ends.
  void release_authorization();

  // ---- services after login ----
  void join_services();
  void join_camera_services();
  void start_remote_services();
  void start_camera_service();

  // ---- the loop's sources (connection_loop.cpp) ----
  asio::awaitable<Step> on_peer_item(wyq_common::NextItem item);
  asio::awaitable<Step> on_cm(ipc::Data data);
  asio::awaitable<void> on_switch_permission(const std::string& name, bool enabled);
  asio::awaitable<Step> on_video(QueueItem item);
  asio::awaitable<Step> on_main(QueueItem item);
  asio::awaitable<Step> on_web_console(const wyqs_http::sync::ConnIds& ids);
  asio::awaitable<Step> on_second_tick();
  asio::awaitable<Step> on_test_delay_tick();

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

// What the incoming streams see of `server`: it numbers them, and each stream that
// passed the handshake runs as a connection of it with a copy of the hooks.
incoming::ConnectionHostPtr connection_host(std::shared_ptr<Server> server, ConnectionHooks hooks = {});

}  // namespace server
