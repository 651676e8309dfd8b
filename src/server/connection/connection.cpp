// The record of an incoming session, its start and opening checks, its replies,
// audits and the close routine.

#include "server/connection/connection.h"
#include "server/connection/terminal/terminal_handler.h"
#include "server/connection/clipboard/clipboard_handler.h"
#include "server/connection/control/control_handler.h"
#include "server/connection/files/file_handler.h"
#include "server/connection/forward/forward_handler.h"
#include "server/connection/forward/port_forward_relay.h"
#include "server/connection/input/input_handler.h"
#include "server/connection/login/login_handler.h"
#include "server/connection/video/display_handler.h"
#include "server/connection/voice/voice_handler.h"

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

Connection::Connection(ConnId id, wyq_common::Stream s, const asio::any_io_executor& ex, std::weak_ptr<Server> srv)
    : server(std::move(srv)), stream(std::move(s)), waker_(std::make_shared<ConnWaker>(ex)),
      peer_read_(std::make_shared<wyq_common::PeerRead>()), files_(std::make_unique<FileHandler>(*this, id)),
      voice_(std::make_unique<VoiceHandler>(*this)),
      forward_(std::make_unique<ForwardHandler>(*this)),
      terminal_(std::make_unique<TerminalHandler>(*this)),
      clipboard_(std::make_unique<ClipboardHandler>(*this)),
      input_(std::make_unique<InputHandler>(*this)),
      display_(std::make_unique<DisplayHandler>(*this, server, inner)),
      login_(std::make_unique<LoginHandler>(
          *this, LoginHandler::Families{*files_, *display_, *terminal_, *forward_})),
      control_(std::make_unique<ControlHandler>(
          *this, permissions_, inner,
          ControlHandler::Families{*display_, *input_, *voice_, *terminal_, *files_, *forward_})) {
  inner = ConnSubscriber{id, rx_main.sender(), rx_video.sender()};
  secured = stream.is_secured();
  auto wake = [w = waker_] { w->wake(); };
  rx_from_cm.set_on_push(wake);
  rx_main.set_on_push(wake);
  rx_video.set_on_push(wake);
  rx_privacy_exit.set_on_push(wake);
  web_console.set_waker(wake);
}

Connection::~Connection() = default;

// ---- the port's facts of other families ----

void Connection::note_input() {
  if (auto_disconnect_timer) auto_disconnect_timer->first = incoming::ConnClock::now();
}

const std::optional<message::LoginRequest>& Connection::login_request() const {
  return login_->state().login_request;
}
SessionKind Connection::session_kind() const { return session_kind_from_byte(login_->state().login_kind); }

void Connection::open_cm_channel() { ensure_cm_channel(rx_to_cm, tx_from_cm, waker_->executor()); }

bool Connection::views_camera() const { return display_->state().view_camera; }
int32_t Connection::shown_display() const { return display_->state().current_display; }

// ---- replies ----

asio::awaitable<void> Connection::send(const message::Message& msg) {
  auto sent = co_await stream.send(msg);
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
  conn_audit_url = audit_url(api, rendezvous, "conn");
  files_->state().file_audit_url = audit_url(api, rendezvous, "file");
}

void Connection::post_conn_audit(nlohmann::json body) {
  if (conn_audit_url.empty()) return;
  body = common_audit_keys(std::move(body), id());
  const auto& login = login_->state();
  body["session_id"] = login.login_request ? login.login_request->session_id : 0;
  // A full queue has logged the drop itself.
  (void)post_conn_audit_task(conn_audit_url, std::move(body), id(),
                             login.authorized || login.login_kind != kNoLoginKind
                                 ? ConnAuditLane::LoggedIn
                                 : ConnAuditLane::PreLogin);
}

void Connection::post_alarm_audit(uint8_t typ, nlohmann::json info) {
  const auto url =
      audit_url(Config::get_option("api-server"), Config::get_option("custom-rendezvous-server"), "alarm");
  if (url.empty()) return;
  if (!alarm_post_due(peer_addr.address().to_string(), typ, std::chrono::steady_clock::now())) return;
  auto body = common_audit_keys(nlohmann::json::object(), id());
  body["typ"] = typ;
  body["info"] = info.dump();
  if ((typ == 0 || typ >= 10) && conn_audit_ref && !conn_audit_ref->empty()) body["conn_audit_ref"] = *conn_audit_ref;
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
  const auto& login = login_->state();
  if (login.authorized || login.login_kind != kNoLoginKind) return std::string();
  return incoming::prelogin_log_line(peer_addr.address());
}

asio::awaitable<void> Connection::close(std::string reason, bool lock) {
  if (closed) co_return;
  closed = true;
  if (const auto end = quiet_unless_logged_in()) WLOG_INFO("#{} Connection closed: {}{}", id(), reason, *end);
  if (lock && control_->state().lock_after_session_end && permissions_.keyboard) {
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
      if (hooks_.lock_screen) hooks_.lock_screen();
    }
  }
  ipc::Data data;
  if (control_->state().chat_unanswered) {
    data.value = ipc::Data::Disconnected{};
  } else {
    data.value = ipc::Data::Close{};
  }
  (void)tx_to_cm.push(std::move(data));
  forward_->close_socket();
  co_return;
}

// ---- start ----

asio::awaitable<void> Connection::start(std::optional<rendezvous::ControlPermissions> control_permissions,
                                        std::optional<std::string> conn_audit_ref, wyq_common::Stream stream,
                                        asio::ip::tcp::endpoint peer_addr, ConnId id, std::weak_ptr<Server> server,
                                        incoming::UnauthenticatedConnGuard unauth_guard, ConnectionHooks hooks) {
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<Connection>(id, std::move(stream), ex, std::move(server));
  conn->hooks_ = std::move(hooks);
  conn->terminal_->use_runner(conn->hooks_.terminal_action);
  conn->control_->use_desktop({conn->hooks_.switch_sides, conn->hooks_.cursor_lookup});
  conn->peer_addr = peer_addr;
  conn->permissions_.control_permissions = std::move(control_permissions);
  conn->conn_audit_ref = std::move(conn_audit_ref);
  conn->unauth_guard = std::move(unauth_guard);
  co_await conn->run();
}

asio::awaitable<void> Connection::run() {
  alive_guard_.emplace(id());
  permission_guard_.emplace(
      id(), permissions_.control_permissions
                ? std::make_shared<const rendezvous::ControlPermissions>(*permissions_.control_permissions)
                : nullptr);
  login_->make_challenge();

  // A one-shot command may have changed the options that gate logins since the
  // last connection.
  wyq_common::config::reload_options_if_changed();
  // Without a usable two-factor record no code is asked.
  if (auto totp = auth_2fa::get_2fa()) login_->state().require_2fa = std::move(*totp);

  permissions_.keyboard = scoped_option_enabled("enable-keyboard", permissions_.control_permissions);
  permissions_.clipboard = scoped_option_enabled("enable-clipboard", permissions_.control_permissions);
  permissions_.audio = scoped_option_enabled("enable-audio", permissions_.control_permissions);
  permissions_.file = scoped_option_enabled("enable-file-transfer", permissions_.control_permissions);
  permissions_.restart = scoped_option_enabled("enable-remote-restart", permissions_.control_permissions);
  permissions_.recording = scoped_option_enabled("enable-record-session", permissions_.control_permissions);
  permissions_.block_input = scoped_option_enabled("enable-block-input", permissions_.control_permissions);
  permissions_.privacy_mode = scoped_option_enabled("enable-privacy-mode", permissions_.control_permissions);

  const std::string addr_text = wyq_common::to_socket_addr(peer_addr).to_string();
  if (const auto end = quiet_unless_logged_in()) WLOG_DEBUG("#{} Connection opened from {}.{}", id(), addr_text, *end);
  std::optional<std::string> refusal;
  if (!whitelist_admits(Config::get_option("whitelist"), peer_addr.address())) {
    co_await send_login_error("Your ip is blocked by the peer");
    post_alarm_audit(0, nlohmann::json{{"ip", peer_addr.address().to_string()}});
    refusal = "whitelist";
  } else if (IS_SERVER_PROCESS() && Config::get_option("allow-only-conn-window-open") == "Y") {
    const bool same_session = platform::effective_user_name() != "root";
    if (!common::is_other_instance_running("", same_session)) {
      co_await send_login_error("The main window is not open");
      refusal = "no window";
    }
  }
  if (refusal) {
    closed = true;
    incoming::ConnTimer pause(co_await asio::this_coro::executor);
    pause.expires_after(1s);
    auto [ec] = co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ec;
    release_guards();
    co_return;
  }
  ip = peer_addr.address().to_string();
  {
    message::Message challenge;
    challenge.set_hash(login_->challenge());
    co_await send(challenge);
    if (const auto end = quiet_unless_logged_in()) WLOG_DEBUG("#{} Login challenge sent{}", id(), *end);
  }
  init_audit_urls();
  {
    nlohmann::json body{{"ip", ip}, {"action", "new"}};
    if (conn_audit_ref) body["conn_audit_ref"] = *conn_audit_ref;
    post_conn_audit(std::move(body));
  }
  const std::pair<bool, Permission> notices[] = {
      {permissions_.keyboard, Permission::Keyboard},
      {permissions_.clipboard, Permission::Clipboard},
      {permissions_.audio, Permission::Audio},
      {permissions_.file, Permission::File},
      {permissions_.restart, Permission::Restart},
      {permissions_.recording, Permission::Recording},
      {permissions_.block_input, Permission::BlockInput},
      {permissions_.privacy_mode, Permission::PrivacyMode},
  };
  for (const auto& [on, which] : notices) {
    if (!on) co_await send_permission(which, false);
  }

  const auto now = incoming::ConnClock::now();
  test_delay_timer = PacedInterval::starting_now(1s, now);
  last_recv_time = now;
  login_->state().login_deadline_base = now;
  stream.set_send_timeout(kSessionSendTimeoutMs);
  input_->start_thread(hooks_.input_thread, *inner.main);
  second_timer = PacedInterval::starting_now(1s, incoming::ConnClock::now());
  if (const auto& signal = unauth_guard.eviction()) signal->set_waker([w = waker_] { w->wake(); });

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
  video_service::post_fetch_notice_for_conn(*hooks_.video, id(), std::nullopt);
  if (auto socket = forward_->take_socket()) {
    RelayLinks links{stream, waker_, rx_from_cm, *peer_read_, [this] { request_peer_read(); }, id()};
    if (auto error = co_await run_port_forward_relay(std::move(*socket), std::move(links))) {
      co_await close(*error, false);
      check_remove_session(id(), login_request());
    }
  }
  peer_read_->stop();
  // The tunnel's channels end with the connection, not with the last reference to it.
  forward_->state().port_forward_mux.reset();
  post_conn_audit(nlohmann::json{{"action", "close"}});
  terminal_->leave();
  if (auto srv = server.lock()) {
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
  co_await stream.shutdown();
}

void Connection::release_guards() {
  release_session_resources();
  release_authorization();
  if (const auto& signal = unauth_guard.eviction()) signal->set_waker(nullptr);
  unauth_guard.release();
  if (permission_guard_) permission_guard_->release();
  if (alive_guard_) alive_guard_->release();
  session_guard.reset();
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

}  // namespace server
