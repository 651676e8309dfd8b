// The record of an incoming session, its start and opening checks, its replies,
// audits and the close routine.

#include "server/connection/connection.h"

#include <algorithm>
#include <shared_mutex>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "channel/noted.h"
#include "channel/slot.h"
#include "common/api/api_request.h"
#include "common/identity/processes.h"
#include "common/servers/servers.h"
#include "incoming/incoming.h"
#include "ipc/server.h"
#include "platform/memory.h"
#include "platform/privacy_mode.h"
#include "platform/users.h"
#include "server/connection/clipboard/clipboard_handler.h"
#include "server/connection/connection_state.h"
#include "server/connection/control/control_handler.h"
#include "server/connection/files/file_handler.h"
#include "server/connection/forward/forward_handler.h"
#include "server/connection/forward/port_forward_relay.h"
#include "server/connection/input/input_handler.h"
#include "server/connection/login/login_handler.h"
#include "server/connection/terminal/terminal_handler.h"
#include "server/connection/video/display_handler.h"
#include "server/connection/voice/voice_handler.h"
#include "server/core/audit_post.h"
#include "server/core/cm_channel.h"
#include "server/core/process_flags.h"
#include "server/core/server.h"
#include "server/input/input_service.h"
#include "server/login/connection_helpers.h"
#include "server/login/session_removal.h"
#include "server/video/video_service.h"
#include "wyq_common/base64.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/config_reload.h"
#include "wyq_common/config/uuid.h"
#include "wyq_common/log.h"
#include "wyq_common/socket_addr.h"
#include "wyq_common/stream/peer_read.h"

namespace server {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::connection";
using wyq_common::config::Config;
using Permission = message::PermissionInfo::Permission;
using namespace std::chrono_literals;

nlohmann::json common_audit_keys(nlohmann::json body, ConnId id) {
  body["id"] = Config::get_id();
  body["uuid"] = wyq_common::base64_encode(wyq_common::get_uuid());
  body["conn_id"] = id;
  body["nonce"] = ipc::format_uuid(ipc::new_uuid_v4());  // a fresh version-4 UUID per record
  return body;
}

}  // namespace

void check_remove_session(ConnId id, const std::optional<message::LoginRequest>& login) {
  if (login) check_remove_session(id, recent_session_key(*login));
}

Connection::State::State(wyq_common::Stream s, const asio::any_io_executor& ex, std::weak_ptr<Server> srv)
    : server(std::move(srv)),
      stream(std::move(s)),
      waker_(std::make_shared<ConnWaker>(ex)),
      peer_read_(std::make_shared<wyq_common::PeerRead>()) {}

Connection::Connection(ConnId id, wyq_common::Stream stream, const asio::any_io_executor& ex,
                       std::weak_ptr<Server> server)
    : s_(std::make_unique<State>(std::move(stream), ex, std::move(server))) {
  // The handlers come after the rest of the record, in the record's order.
  s_->files_ = std::make_unique<FileHandler>(*this, id);
  s_->voice_ = std::make_unique<VoiceHandler>(*this);
  s_->forward_ = std::make_unique<ForwardHandler>(*this);
  s_->terminal_ = std::make_unique<TerminalHandler>(*this);
  s_->clipboard_ = std::make_unique<ClipboardHandler>(*this);
  s_->input_ = std::make_unique<InputHandler>(*this);
  s_->display_ = std::make_unique<DisplayHandler>(*this, s_->server, s_->inner);
  s_->login_ = std::make_unique<LoginHandler>(
      *this, LoginHandler::Families{*s_->files_, *s_->display_, *s_->terminal_, *s_->forward_});
  s_->control_ = std::make_unique<ControlHandler>(
      *this, s_->permissions_, s_->inner,
      ControlHandler::Families{*s_->display_, *s_->input_, *s_->voice_, *s_->terminal_, *s_->files_, *s_->forward_});
  s_->inner = ConnSubscriber{id, s_->rx_main.sender(), s_->rx_video.sender()};
  s_->secured = s_->stream.is_secured();
  auto wake = [w = s_->waker_] { w->wake(); };
  s_->rx_from_cm.set_on_push(wake);
  s_->rx_main.set_on_push(wake);
  s_->rx_video.set_on_push(wake);
  s_->rx_privacy_exit.set_on_push(wake);
  s_->web_console.set_waker(wake);
}

Connection::~Connection() = default;

// ---- the accessors: the members live in the private record ----

ConnId Connection::id() const { return s_->inner.id; }
wyq_common::Stream& Connection::peer_stream() { return s_->stream; }
channel::MailboxSender<ipc::Data>& Connection::to_cm() { return s_->tx_to_cm; }
const std::string& Connection::peer_ip() const { return s_->ip; }
asio::ip::address Connection::peer_address() const { return s_->peer_addr.address(); }
const Permissions& Connection::permissions() const { return s_->permissions_; }
Permissions& Connection::permissions() { return s_->permissions_; }
const video_service::WaylandCaptureHooks& Connection::video_capture() const { return s_->hooks_.video_capture; }
const std::shared_ptr<video_service::VideoServices>& Connection::video() const { return s_->hooks_.video; }
display_service::DisplayServiceState& Connection::displays() const { return *s_->hooks_.displays; }

FileHandler& Connection::files() { return *s_->files_; }
const FileHandler& Connection::files() const { return *s_->files_; }
VoiceHandler& Connection::voice() { return *s_->voice_; }
const VoiceHandler& Connection::voice() const { return *s_->voice_; }
ForwardHandler& Connection::forward() { return *s_->forward_; }
const ForwardHandler& Connection::forward() const { return *s_->forward_; }
TerminalHandler& Connection::terminal() { return *s_->terminal_; }
const TerminalHandler& Connection::terminal() const { return *s_->terminal_; }
ClipboardHandler& Connection::clipboard() { return *s_->clipboard_; }
InputHandler& Connection::input() { return *s_->input_; }
const InputHandler& Connection::input() const { return *s_->input_; }
DisplayHandler& Connection::display() { return *s_->display_; }
const DisplayHandler& Connection::display() const { return *s_->display_; }
LoginHandler& Connection::login() { return *s_->login_; }
const LoginHandler& Connection::login() const { return *s_->login_; }
ControlHandler& Connection::control() { return *s_->control_; }
const ControlHandler& Connection::control() const { return *s_->control_; }

void Connection::set_peer(const asio::ip::tcp::endpoint& peer) {
  s_->peer_addr = peer;
  s_->ip = peer.address().to_string();
}
const ConnSubscriber& Connection::subscriber() const { return s_->inner; }
bool Connection::is_closed() const { return s_->closed; }
QueueReceiver& Connection::main_queue() { return s_->rx_main; }
std::optional<channel::MailboxReceiver<ipc::Data>>& Connection::to_cm_receiver() { return s_->rx_to_cm; }
const std::shared_ptr<input_service::InputState>& Connection::input_record() const { return s_->hooks_.input; }

// ---- the port's facts of other families ----

void Connection::note_input() {
  if (s_->auto_disconnect_timer) s_->auto_disconnect_timer->first = incoming::ConnClock::now();
}

const std::optional<message::LoginRequest>& Connection::login_request() const {
  return s_->login_->state().login_request;
}
SessionKind Connection::session_kind() const { return session_kind_from_byte(s_->login_->state().login_kind); }

void Connection::open_cm_channel() { ensure_cm_channel(s_->rx_to_cm, s_->tx_from_cm, s_->waker_->executor()); }

bool Connection::views_camera() const { return s_->display_->state().view_camera; }
int32_t Connection::shown_display() const { return s_->display_->state().current_display; }

// ---- replies ----

asio::awaitable<void> Connection::send(const message::Message& msg) {
  auto sent = co_await s_->stream.send(msg);
  if (!sent) channel::note_failure(kLogTarget, sent.error().message);
}

asio::awaitable<void> Connection::send_login_error(std::string text) {
  co_await send(login_error_message(std::move(text)));
}

asio::awaitable<void> Connection::send_permission(Permission permission, bool enabled) {
  message::Message msg;
  auto& info = msg.mut_misc().mut_permission_info();
  info.permission = permission;
  info.enabled = enabled;
  co_await send(msg);
}

// ---- audits ----

void Connection::init_audit_urls() {
  const auto api = Config::get_option("api-server");
  const auto rendezvous = Config::get_option("custom-rendezvous-server");
  s_->conn_audit_url = audit_url(api, rendezvous, "conn");
  s_->files_->state().file_audit_url = audit_url(api, rendezvous, "file");
}

void Connection::post_conn_audit(nlohmann::json body) {
  if (s_->conn_audit_url.empty()) return;
  body = common_audit_keys(std::move(body), id());
  const auto& login = s_->login_->state();
  body["session_id"] = login.login_request ? login.login_request->session_id : 0;
  // A full queue has logged the drop itself.
  (void)post_conn_audit_task(
      s_->conn_audit_url, std::move(body), id(),
      login.authorized || login.login_kind != kNoLoginKind ? ConnAuditLane::LoggedIn : ConnAuditLane::PreLogin);
}

void Connection::post_alarm_audit(uint8_t typ, nlohmann::json info) {
  const auto url =
      audit_url(Config::get_option("api-server"), Config::get_option("custom-rendezvous-server"), "alarm");
  if (url.empty()) return;
  if (!alarm_post_due(s_->peer_addr.address().to_string(), typ, std::chrono::steady_clock::now())) return;
  auto body = common_audit_keys(nlohmann::json::object(), id());
  body["typ"] = typ;
  body["info"] = info.dump();
  if ((typ == 0 || typ >= 10) && s_->conn_audit_ref && !s_->conn_audit_ref->empty())
    body["conn_audit_ref"] = *s_->conn_audit_ref;
  post_audit_task(url, std::move(body));
}

// ---- the end ----

asio::awaitable<void> Connection::send_close_reason(std::string reason) {
  if (reason.empty()) reason = "Closed manually by the peer";
  message::Message msg;
  msg.mut_misc().set_close_reason(std::move(reason));
  co_await send(msg);
  check_remove_session(id(), login_request());
}

std::optional<std::string> Connection::quiet_unless_logged_in() const {
  const auto& login = s_->login_->state();
  if (login.authorized || login.login_kind != kNoLoginKind) return std::string();
  return incoming::prelogin_log_line(s_->peer_addr.address());
}

asio::awaitable<void> Connection::close(std::string reason, bool lock) {
  if (s_->closed) co_return;
  s_->closed = true;
  if (const auto end = quiet_unless_logged_in()) WLOG_INFO("#{} Connection closed: {}{}", id(), reason, *end);
  if (lock && s_->control_->state().lock_after_session_end && s_->permissions_.keyboard) {
    bool newer = false;
    if (const auto& login = login_request()) {
      AUTHED_CONNS().with([&](std::vector<AuthedConn>& entries) {
        for (const auto& c : entries) {
          if (c.kind == AuthorizedConnType::Remote && c.peer_id == login->my_id && c.peer_name == login->my_name &&
              c.session_id == login->session_id && c.conn_id > id()) {
            newer = true;
            break;
          }
        }
      });
    }
    if (!newer) {
      if (s_->hooks_.lock_screen) s_->hooks_.lock_screen();
    }
  }
  ipc::Data data;
  if (s_->control_->state().chat_unanswered) {
    data.value = ipc::Data::Disconnected{};
  } else {
    data.value = ipc::Data::Close{};
  }
  (void)s_->tx_to_cm.push(std::move(data));
  s_->forward_->close_socket();
  co_return;
}

// ---- start ----

asio::awaitable<void> Connection::start(std::optional<rendezvous::ControlPermissions> control_permissions,
                                        std::optional<std::string> conn_audit_ref, wyq_common::Stream stream,
                                        asio::ip::tcp::endpoint peer_addr, ConnId id, std::weak_ptr<Server> server,
                                        incoming::UnauthenticatedConnGuard unauth_guard, ConnectionHooks hooks) {
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<Connection>(id, std::move(stream), ex, std::move(server));
  conn->s_->hooks_ = std::move(hooks);
  conn->s_->terminal_->use_runner(conn->s_->hooks_.terminal_action);
  conn->s_->control_->use_desktop({conn->s_->hooks_.switch_sides, conn->s_->hooks_.cursor_lookup});
  conn->s_->peer_addr = peer_addr;
  conn->s_->permissions_.control_permissions = std::move(control_permissions);
  conn->s_->conn_audit_ref = std::move(conn_audit_ref);
  conn->s_->unauth_guard = std::move(unauth_guard);
  co_await conn->run();
}

asio::awaitable<void> Connection::start(std::optional<rendezvous::ControlPermissions> control_permissions,
                                        std::optional<std::string> conn_audit_ref, wyq_common::Stream stream,
                                        asio::ip::tcp::endpoint peer_addr, ConnId id, std::weak_ptr<Server> server,
                                        incoming::UnauthenticatedConnGuard unauth_guard) {
  co_await start(std::move(control_permissions), std::move(conn_audit_ref), std::move(stream), peer_addr, id,
                 std::move(server), std::move(unauth_guard), ConnectionHooks{});
}

asio::awaitable<void> Connection::run() {
  s_->alive_guard_.emplace(id());
  s_->permission_guard_.emplace(
      id(), s_->permissions_.control_permissions
                ? std::make_shared<const rendezvous::ControlPermissions>(*s_->permissions_.control_permissions)
                : nullptr);
  s_->login_->make_challenge();

  // A one-shot command may have changed the options that gate logins since the
  // last connection.
  wyq_common::config::reload_options_if_changed();
  // Without a usable two-factor record no code is asked.
  if (auto totp = auth_2fa::get_2fa()) s_->login_->state().require_2fa = std::move(*totp);

  s_->permissions_.keyboard = scoped_option_enabled("enable-keyboard", s_->permissions_.control_permissions);
  s_->permissions_.clipboard = scoped_option_enabled("enable-clipboard", s_->permissions_.control_permissions);
  s_->permissions_.audio = scoped_option_enabled("enable-audio", s_->permissions_.control_permissions);
  s_->permissions_.file = scoped_option_enabled("enable-file-transfer", s_->permissions_.control_permissions);
  s_->permissions_.restart = scoped_option_enabled("enable-remote-restart", s_->permissions_.control_permissions);
  s_->permissions_.recording = scoped_option_enabled("enable-record-session", s_->permissions_.control_permissions);
  s_->permissions_.block_input = scoped_option_enabled("enable-block-input", s_->permissions_.control_permissions);
  s_->permissions_.privacy_mode = scoped_option_enabled("enable-privacy-mode", s_->permissions_.control_permissions);

  const std::string addr_text = wyq_common::to_socket_addr(s_->peer_addr).to_string();
  if (const auto end = quiet_unless_logged_in()) WLOG_DEBUG("#{} Connection opened from {}.{}", id(), addr_text, *end);
  std::optional<std::string> refusal;
  if (!whitelist_admits(Config::get_option("whitelist"), s_->peer_addr.address())) {
    co_await send_login_error("Your ip is blocked by the peer");
    post_alarm_audit(0, nlohmann::json{{"ip", s_->peer_addr.address().to_string()}});
    refusal = "whitelist";
  } else if (IS_SERVER_PROCESS() && Config::get_option("allow-only-conn-window-open") == "Y") {
    const bool same_session = platform::effective_user_name() != "root";
    if (!common::is_other_instance_running("", same_session)) {
      co_await send_login_error("The main window is not open");
      refusal = "no window";
    }
  }
  if (refusal) {
    s_->closed = true;
    incoming::ConnTimer pause(co_await asio::this_coro::executor);
    pause.expires_after(1s);
    auto [ec] = co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ec;
    release_guards();
    co_return;
  }
  s_->ip = s_->peer_addr.address().to_string();
  {
    message::Message challenge;
    challenge.set_hash(s_->login_->challenge());
    co_await send(challenge);
    if (const auto end = quiet_unless_logged_in()) WLOG_DEBUG("#{} Login challenge sent{}", id(), *end);
  }
  init_audit_urls();
  {
    nlohmann::json body{{"ip", s_->ip}, {"action", "new"}};
    if (s_->conn_audit_ref) body["conn_audit_ref"] = *s_->conn_audit_ref;
    post_conn_audit(std::move(body));
  }
  const std::pair<bool, Permission> notices[] = {
      {s_->permissions_.keyboard, Permission::Keyboard},
      {s_->permissions_.clipboard, Permission::Clipboard},
      {s_->permissions_.audio, Permission::Audio},
      {s_->permissions_.file, Permission::File},
      {s_->permissions_.restart, Permission::Restart},
      {s_->permissions_.recording, Permission::Recording},
      {s_->permissions_.block_input, Permission::BlockInput},
      {s_->permissions_.privacy_mode, Permission::PrivacyMode},
  };
  for (const auto& [on, which] : notices) {
    if (!on) co_await send_permission(which, false);
  }

  const auto now = incoming::ConnClock::now();
  s_->test_delay_timer = PacedInterval::starting_now(1s, now);
  s_->last_recv_time = now;
  s_->login_->state().login_deadline_base = now;
  s_->stream.set_send_timeout(kSessionSendTimeoutMs);
  s_->input_->start_thread(s_->hooks_.input_thread, *s_->inner.main);
  s_->second_timer = PacedInterval::starting_now(1s, incoming::ConnClock::now());
  if (const auto& signal = s_->unauth_guard.eviction()) signal->set_waker([w = s_->waker_] { w->wake(); });

  co_await main_loop();
  co_await teardown();
}

asio::awaitable<void> Connection::teardown() {
  namespace pm = platform::privacy_mode;
  if (pm::check_current_impl() == std::optional<int32_t>(id())) {
    if (auto off = pm::turn_off(id(), std::nullopt); off && !*off) {
      WLOG_ERROR("Failed to turn off privacy mode {}", off->error().message);
    }
  }
  // No video loop may wait for a connection that is gone.
  video_service::post_fetch_notice_for_conn(*s_->hooks_.video, id(), std::nullopt);
  if (auto socket = s_->forward_->take_socket()) {
    RelayLinks links{s_->stream, s_->waker_, s_->rx_from_cm, *s_->peer_read_, [this] { request_peer_read(); }, id()};
    if (auto error = co_await run_port_forward_relay(std::move(*socket), std::move(links))) {
      co_await close(*error, false);
      check_remove_session(id(), login_request());
    }
  }
  s_->peer_read_->stop();
  // The tunnel's channels end with the connection, not with the last reference to it.
  s_->forward_->state().port_forward_mux.reset();
  post_conn_audit(nlohmann::json{{"action", "close"}});
  s_->terminal_->leave();
  if (auto srv = s_->server.lock()) {
    srv->release_connection(id());
    // The poll thread serves remote sessions: it stops with the last of them.
    bool other_remote = false;
    {
      AUTHED_CONNS().with([&](std::vector<AuthedConn>& entries) {
        other_remote = std::any_of(entries.begin(), entries.end(), [&](const AuthedConn& c) {
          return c.kind == AuthorizedConnType::Remote && c.conn_id != id();
        });
      });
    }
    if (!other_remote) input_service::INPUT_POLL_RUNNING() = false;
  }
  co_await close("End", true);
  if (const auto end = quiet_unless_logged_in()) WLOG_INFO("#{} connection loop exited{}", id(), *end);
  release_guards();
  // Over UDP, dropping the stream resets it at once, and the reset can overtake a
  // close reason that a lossy link still has to resend; the end waits for the
  // peer's acknowledgement instead (a few seconds at most).
  co_await s_->stream.shutdown();
}

void Connection::release_guards() {
  release_session_resources();
  release_authorization();
  if (const auto& signal = s_->unauth_guard.eviction()) signal->set_waker(nullptr);
  s_->unauth_guard.release();
  if (s_->permission_guard_) s_->permission_guard_->release();
  if (s_->alive_guard_) s_->alive_guard_->release();
  s_->session_guard.reset();
}

namespace {

// A coroutine of its own, not the host's member: its frame keeps the server and the
// hooks, so the session never reads a host that may be gone.
asio::awaitable<wyq_common::Result<void>> start_incoming(incoming::IncomingStream in, std::shared_ptr<Server> server,
                                                         ConnectionHooks hooks) {
  std::optional<std::string> audit_ref;
  if (in.control.controlled_context) audit_ref = in.control.controlled_context->conn_audit_ref;
  co_await Connection::start(std::move(in.control.control_permissions), std::move(audit_ref), std::move(in.stream),
                             in.peer, in.conn_id, server, std::move(in.guard), std::move(hooks));
  // The connection and its buffers are gone: what they held goes back, at once
  // when it was the last session.
  platform::return_freed_memory(incoming::session_total() == 0);
  co_return wyq_common::Result<void>{};
}

// The server numbers the streams; each becomes a connection of it.
class ServerConnectionHost final : public incoming::ConnectionHost {
 public:
  ServerConnectionHost(std::shared_ptr<Server> server, ConnectionHooks hooks)
      : server_(std::move(server)), hooks_(std::move(hooks)) {}
  ConnId next_connection_id() override { return server_->next_connection_id(); }
  asio::awaitable<wyq_common::Result<void>> start_connection(incoming::IncomingStream stream) override {
    return start_incoming(std::move(stream), server_, hooks_);
  }

 private:
  const std::shared_ptr<Server> server_;
  const ConnectionHooks hooks_;
};

}  // namespace

incoming::ConnectionHostPtr connection_host(std::shared_ptr<Server> server, ConnectionHooks hooks) {
  return std::make_shared<ServerConnectionHost>(std::move(server), std::move(hooks));
}

incoming::ConnectionHostPtr connection_host(std::shared_ptr<Server> server) {
  return connection_host(std::move(server), ConnectionHooks{});
}

}  // namespace server
