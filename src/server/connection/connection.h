#pragma once

// One incoming session on the controlled side, from the secured stream to its
// teardown. The record is owned by the session's task and never locked: services,
// the connection manager, the input thread and the web console reach it only
// through its channels, and every channel wakes the task when it fills.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <nlohmann/json_fwd.hpp>

// The port brings the core's ids and queues, the peer schema, the permissions
// and the connections' clock; the rest is declared here only.
#include "server/connection/port.h"

namespace wyq_common {
class PeerRead;
struct IoError;
}  // namespace wyq_common
namespace incoming {
class UnauthenticatedConnGuard;
class ConnectionHost;
}  // namespace incoming
namespace server::input_service {
struct InputState;
}

namespace server {

class Server;
struct ConnectionHooks;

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
                                     incoming::UnauthenticatedConnGuard unauth_guard, ConnectionHooks hooks);
  // With the default hooks.
  static asio::awaitable<void> start(std::optional<rendezvous::ControlPermissions> control_permissions,
                                     std::optional<std::string> conn_audit_ref, wyq_common::Stream stream,
                                     asio::ip::tcp::endpoint peer_addr, ConnId id, std::weak_ptr<Server> server,
                                     incoming::UnauthenticatedConnGuard unauth_guard);

  // ---- the port of its handlers ----
  ConnId id() const override;
  asio::awaitable<void> send(const message::Message& msg) override;
  asio::awaitable<void> close(std::string reason, bool lock) override;
  wyq_common::Stream& peer_stream() override;
  channel::MailboxSender<ipc::Data>& to_cm() override;
  const std::optional<message::LoginRequest>& login_request() const override;
  const std::string& peer_ip() const override;
  asio::ip::address peer_address() const override;
  const Permissions& permissions() const override;
  Permissions& permissions();
  SessionKind session_kind() const override;
  void set_subscription(std::string_view service, bool on) override;
  bool views_camera() const override;
  int32_t shown_display() const override;
  void note_input() override;
  const video_service::WaylandCaptureHooks& video_capture() const override;
  const std::shared_ptr<video_service::VideoServices>& video() const override;
  display_service::DisplayServiceState& displays() const override;
  void open_cm_channel() override;
  void post_alarm_audit(uint8_t typ, nlohmann::json info) override;
  asio::awaitable<bool> accept_login() override;

  // ---- the handlers of the message families ----
  FileHandler& files();
  const FileHandler& files() const;
  VoiceHandler& voice();
  const VoiceHandler& voice() const;
  ForwardHandler& forward();
  const ForwardHandler& forward() const;
  TerminalHandler& terminal();
  const TerminalHandler& terminal() const;
  ClipboardHandler& clipboard();
  InputHandler& input();
  const InputHandler& input() const;
  DisplayHandler& display();
  const DisplayHandler& display() const;
  LoginHandler& login();
  const LoginHandler& login() const;
  ControlHandler& control();
  const ControlHandler& control() const;

  // ---- what tests and the fuzzer drive and look at ----
  // The peer's address, as run() takes it before the challenge.
  void set_peer(const asio::ip::tcp::endpoint& peer);
  // One message of the peer, as the loop hands it; false leaves the loop.
  asio::awaitable<bool> on_message(message::Message msg);
  const ConnSubscriber& subscriber() const;
  bool is_closed() const;
  QueueReceiver& main_queue();
  // Until the manager's task takes it.
  std::optional<channel::MailboxReceiver<ipc::Data>>& to_cm_receiver();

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
  const std::shared_ptr<input_service::InputState>& input_record() const;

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
  // The item is a wyq_common::NextItem, spelled out so that no transport header is needed.
  asio::awaitable<Step> on_peer_item(std::optional<std::expected<std::vector<uint8_t>, wyq_common::IoError>> item);
  asio::awaitable<Step> on_cm(ipc::Data data);
  asio::awaitable<void> on_switch_permission(const std::string& name, bool enabled);
  asio::awaitable<Step> on_video(QueueItem item);
  asio::awaitable<Step> on_main(QueueItem item);
  asio::awaitable<Step> on_web_console(const std::vector<int32_t>& ids);  // wyqs_http::sync::ConnIds
  asio::awaitable<Step> on_second_tick();
  asio::awaitable<Step> on_test_delay_tick();

  // Every member, in a record of its own (connection_state.h).
  struct State;
  std::unique_ptr<State> s_;
};

// What the incoming streams see of `server`: it numbers them, and each stream that
// passed the handshake runs as a connection of it with a copy of the hooks.
std::shared_ptr<incoming::ConnectionHost> connection_host(std::shared_ptr<Server> server, ConnectionHooks hooks);
std::shared_ptr<incoming::ConnectionHost> connection_host(std::shared_ptr<Server> server);

}  // namespace server
