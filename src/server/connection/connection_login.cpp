// What a connection does with the peer's messages before and around its login:
// the close reason, the login family (login requests, two-factor codes, delay
// probes, switch-sides answers), the ordered login checks and the authorisation.

#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <limits>

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "build_info.h"
#include "clipboard/clipboard.h"
#include "incoming/incoming.h"
#include "ipc/server.h"
#include "ipc/switch_sides.h"
#include "kestrel/codec/codec.h"
#include "platform/nologin.h"
#include "platform/privacy_mode.h"
#include "platform/session.h"
#include "platform/users.h"
#include "server/connection/connection.h"
#include "server/connection/terminal/terminal_handler.h"
#include "server/connection/files/file_handler.h"
#include "server/connection/forward/forward_handler.h"
#include "server/connection/video/display_handler.h"
#include "server/core/cm_channel.h"
#include "server/core/session_scope.h"
#include "server/desktop/desktop_prep.h"
#include "server/desktop/wakelock.h"
#include "server/login/auth_2fa.h"
#include "server/login/id_whitelist.h"
#include "server/login/login_failures.h"
#include "server/login/login_record.h"
#include "server/login/password_check.h"
#include "server/login/recent_sessions.h"
#include "server/video/video_qos.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/config_reload.h"
#include "wyq_common/log.h"
#include "wyq_common/config/password_security.h"
#include "wyq_common/version.h"

namespace server {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::connection";
using wyq_common::config::Config;
using namespace std::chrono_literals;

RecentSessionKey session_key_of(const message::LoginRequest& r) { return recent_session_key(r); }

int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

AuthorizedConnType kind_of(const Connection& c) {
  if (c.files().state().file_transfer) return AuthorizedConnType::FileTransfer;
  if (c.forward().state().forwarding_socket || c.forward().state().port_forward_mux) return AuthorizedConnType::PortForward;
  if (c.display().state().view_camera) return AuthorizedConnType::ViewCamera;
  if (c.terminal().state().terminal) return AuthorizedConnType::Terminal;
  return AuthorizedConnType::Remote;
}

}  // namespace

asio::awaitable<void> Connection::pause_one_second() {
  incoming::ConnTimer t(co_await asio::this_coro::executor);
  t.expires_after(1s);
  auto [ec] = co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  (void)ec;
}

CmLoginFacts Connection::cm_facts() const {
  CmLoginFacts f;
  f.conn_id = id();
  f.file_transfer = files_->state().file_transfer.has_value();
  f.view_camera = display_->state().view_camera;
  f.terminal = terminal_->state().terminal;
  if (login_state.login_request) f.avatar = login_state.login_request->avatar;
  f.port_forward_address = forward_->state().port_forward_target;
  f.keyboard = permissions_.keyboard;
  f.clipboard = permissions_.clipboard;
  f.audio = permissions_.audio;
  f.file = permissions_.file;
  f.restart = permissions_.restart;
  f.recording = permissions_.recording;
  f.block_input = permissions_.block_input;
  f.privacy_mode = permissions_.privacy_mode;
  f.from_switch = login_state.from_switch;
  return f;
}

// The connection manager's channel (and with it, when needed, the manager itself)
// starts with the first login it is told of: never for a stream that only knocked.
void Connection::tell_cm_login(const std::string& peer_id, const std::string& peer_name) {
  ensure_cm_channel(rx_to_cm, tx_from_cm, waker_->executor());
  try_start_cm(tx_to_cm, cm_facts(), peer_id, peer_name, login_state.authorized, login_state.awaiting_cm_approval);
}

void Connection::reset_login_state() {
  files_->state().file_transfer.reset();
  display_->state().view_camera = false;
  terminal_->state().terminal = false;
  terminal_->state().terminal_persistent = false;
  forward_->state().port_forward_target.clear();
  forward_->state().port_forward_rdp = false;
}

asio::awaitable<bool> Connection::refuse_login_failure(const LoginFailureCheck& check) {
  const auto& refusal = *check.refusal;
  co_await send_login_error(refusal.text);
  if (refusal.alarm_type != 0) {
    post_alarm_audit(refusal.alarm_type,
                     login_failure_alarm_info(ip, login_state.login_request ? login_state.login_request->my_id : "",
                                              login_state.login_request ? login_state.login_request->my_name : ""));
  }
  // The address is locked out: the connection ends, so that one connection cannot
  // repeat the refused login as fast as it can send it.
  co_return false;
}

bool Connection::is_recent_session(bool two_factor_intent) {
  if (!login_state.login_request) return false;
  const LoginChallenge challenge{
      hash.salt, hash.challenge,
      std::span<const uint8_t>(login_state.login_request->password.data(), login_state.login_request->password.size())};
  const bool found = server::is_recent_session(session_key_of(*login_state.login_request), two_factor_intent, challenge,
                                               incoming::ConnClock::now());
  if (found) {
    if (two_factor_intent) {
      login_state.two_factor = 1;
    } else {
      login_state.primary_auth = kLoginOriginTemporary;
    }
  }
  return found;
}

asio::awaitable<bool> Connection::on_message(message::Message msg) {
  if (msg.has_misc() && msg.misc().has_close_reason()) {
    WLOG_INFO("receive close reason: {}", msg.misc().close_reason());
    co_await close("Peer close", false);
    check_remove_session(id(), login_state.login_request);
    co_return false;
  }
  using Case = message::Message::UnionCase;
  if (!login_state.authorized) {
    if (msg.union_case() == Case::kNone || msg.has_misc()) co_return true;
  } else {
    if (msg.has_login_request()) co_return true;
    if (auto kind = message_scope_violation(session_kind_from_byte(login_state.login_kind), msg)) {
      co_return co_await on_scope_violation(*kind);
    }
  }
  if (msg.has_login_request()) co_return co_await on_login_request(std::move(msg.mut_login_request()));
  if (msg.has_test_delay()) {
    on_test_delay(std::move(msg));
    co_return true;
  }
  if (msg.has_switch_sides_response()) {
    // A switch back is a way in, not a second login: once in, it is ignored.
    if (login_state.authorized) co_return true;
    co_return co_await on_switch_sides_response(msg.switch_sides_response());
  }
  if (msg.has_auth_2fa()) {
    // Only an outstanding demand is answered: after a valid code, or once
    // authorised, a code does nothing.
    if (!login_state.tfa_requested || login_state.authorized) co_return true;
    co_return co_await on_auth_2fa(msg.auth_2fa());
  }
  if (login_state.authorized) co_return co_await on_session_message(std::move(msg));
  co_return true;
}

void Connection::on_test_delay(message::Message msg) {
  const auto& probe = msg.test_delay();
  if (probe.from_client) {
    inner.send(std::make_shared<const message::Message>(std::move(msg)));
  } else if (last_test_delay) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(incoming::ConnClock::now() - *last_test_delay).count();
    network_delay = static_cast<uint32_t>(std::clamp<int64_t>(ms, 0, UINT32_MAX));
    last_test_delay.reset();
    VIDEO_QOS().with([&](VideoQoS& qos) { qos.update_user_delay(id(), network_delay); });
  }
}

asio::awaitable<bool> Connection::on_scope_violation(const std::string& kind) {
  const auto session = session_kind_text(session_kind_from_byte(login_state.login_kind));
  if (scope_violations_seen.contains(kind)) {
    WLOG_DEBUG("Received repeated out-of-scope message in {} session: {}", session, kind);
  } else {
    scope_violations_seen.insert(kind);
    WLOG_WARN("Received out-of-scope message in {} session: {}", session, kind);
    if (Config::get_option("allow-scope-violation-alarm") == "Y") {
      post_alarm_audit(kScopeViolationAlarm,
                       scope_violation_alarm_info(login_state.login_request ? login_state.login_request->my_id : "",
                                                  login_state.login_request ? login_state.login_request->my_name : "",
                                                  ip, session_kind_from_byte(login_state.login_kind), kind));
    }
  }
  if (Config::get_option("allow-scope-violation-close") == "Y") {
    co_await send_close_reason("Connection not allowed");
    co_await close("Session scope violation", false);
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> Connection::on_login_request(message::LoginRequest req) {
  // The options that gate logins as they stand now, also when another process changed the file.
  wyq_common::config::reload_options_if_changed();
  if (!co_await keep_login_scope(req)) co_return false;
  login_state.tfa_requested = false;
  note_login_request(req);
  if (login_state.authorized) co_return true;

  reset_login_state();
  if (!co_await check_whitelist()) co_return false;
  if (!co_await take_login_kind(req)) co_return false;

  const bool long_sends = files_->state().file_transfer || terminal_->state().terminal ||
                          req.union_case() == message::LoginRequest::UnionCase::kPortForward;
  stream.set_send_timeout(long_sends ? 120000 : kSessionSendTimeoutMs);

  if (!is_ip_or_domain_with_port(req.username) && req.username != Config::get_id()) {
    co_await send_login_error("Offline");
    co_return false;
  }
  co_return co_await check_credentials(req);
}

// A connection keeps the scope of its first login: another kind or target ends it.
asio::awaitable<bool> Connection::keep_login_scope(const message::LoginRequest& req) {
  const auto scope = classify_login_scope(req);
  if (!initial_scope) {
    initial_scope = scope;
  } else if (sodium_memcmp(initial_scope->data(), scope.data(), scope.size()) != 0) {
    WLOG_WARN("Rejected login scope change: conn_id={}, initial={}, requested={}", id(),
              login_state.login_request ? login_kind_name(*login_state.login_request) : "remote", login_kind_name(req));
    co_await send_login_error("Connection not allowed");
    co_return false;
  }
  co_return true;
}

// The request becomes the connection's; the trusted-device bypass belongs to it alone.
void Connection::note_login_request(const message::LoginRequest& req) {
  const auto record = record_login_request(req, login_state.require_2fa.has_value());
  login_state.trusted_device_bypass = record.trusted_device_bypass;
  display_->state().video_ack_required = record.video_ack_required;
  if (record.options) login_state.pending_login_options = record.options;
  login_state.login_request = req;
}

asio::awaitable<bool> Connection::refuse_login_kind(std::string text) {
  co_await send_login_error(std::move(text));
  co_await pause_one_second();
  co_return false;
}

// What the request asks to open, if its option allows it; false ends the connection.
asio::awaitable<bool> Connection::take_login_kind(message::LoginRequest& req) {
  const auto& scope = permissions_.control_permissions;
  switch (req.union_case()) {
    case message::LoginRequest::UnionCase::kFileTransfer:
      if (!scoped_option_enabled("enable-file-transfer", scope))
        co_return co_await refuse_login_kind("No permission of file transfer");
      files_->state().file_transfer = std::make_pair(req.file_transfer().dir, req.file_transfer().show_hidden);
      break;
    case message::LoginRequest::UnionCase::kPortForward:
      if (!scoped_option_enabled("enable-tunnel", scope))
        co_return co_await refuse_login_kind("No permission of IP tunneling");
      {
        const auto target = normalize_port_forward_target(req.mut_port_forward());
        forward_->state().port_forward_target = target.address;
        forward_->state().port_forward_rdp = target.rdp;
      }
      login_state.login_request->set_port_forward(req.port_forward());
      break;
    case message::LoginRequest::UnionCase::kViewCamera:
      if (!scoped_option_enabled("enable-camera", scope))
        co_return co_await refuse_login_kind("No permission of viewing camera");
      display_->state().view_camera = true;
      break;
    case message::LoginRequest::UnionCase::kTerminal:
      if (!scoped_option_enabled("enable-terminal", scope))
        co_return co_await refuse_login_kind("No permission of terminal");
      terminal_->state().terminal = true;
      if (login_state.pending_login_options) {
        terminal_->state().terminal_persistent =
            login_state.pending_login_options->terminal_persistent == message::OptionMessage::BoolOption::Yes;
      }
      terminal_->state().terminal_service_id = req.terminal().service_id;
      break;
    default:
      if (platform::privacy_mode::is_privacy_mode_on()) {
        co_await send_login_error("Someone turns on privacy mode, exit");
        co_return false;
      }
      break;
  }
  co_return true;
}

// The approval mode, the failure limits, a remembered session, then the password.
asio::awaitable<bool> Connection::check_credentials(const message::LoginRequest& req) {
  const bool prelogin = Config::get_option("allow-logon-screen-password") == "Y" &&
                        (platform::is_nologin_user() || platform::linux::is_session_locked());
  const auto approve = wyq_common::config::approve_mode();
  if ((approve == wyq_common::config::ApproveMode::Click && !prelogin) ||
      (approve == wyq_common::config::ApproveMode::Both && !wyq_common::password_security::has_valid_password())) {
    tell_cm_login(req.my_id, req.my_name);
    if (wyq_common::version_to_number(req.version) >= wyq_common::version_to_number("1.2.0")) {
      co_await send_login_error("No Password Access");
    }
    co_return true;
  }

  // The limits come before every credential test, the remembered sessions too:
  // a locked-out address must not test answers against a remembered session.
  const auto check = check_login_failure(ip, LoginFailureKind::Password, current_login_failure_minute());
  if (!check.allowed()) co_return co_await refuse_login_failure(check);

  if (is_recent_session(false)) {
    if (!co_await on_authorized()) co_return false;
    tell_cm_login(req.my_id, req.my_name);
    co_return true;
  }
  if (req.password.empty()) {
    // Password-only approval: the peer is asked for one, nobody here to let it in.
    if (approve == wyq_common::config::ApproveMode::Password) {
      co_await send_login_error("Empty Password");
      co_return true;
    }
    tell_cm_login(req.my_id, req.my_name);
    co_return true;
  }
  co_return co_await check_password(req, prelogin, check);
}

asio::awaitable<bool> Connection::check_password(const message::LoginRequest& req, bool prelogin,
                                                 const LoginFailureCheck& check) {
  const LoginChallenge challenge{hash.salt, hash.challenge,
                                 std::span<const uint8_t>(req.password.data(), req.password.size())};
  if (auto origin = validate_password(challenge, prelogin, session_key_of(req), incoming::ConnClock::now())) {
    login_state.primary_auth = *origin;
    record_failure(ip, check.snapshot.minute, check.now_minute, true, LoginFailureKind::Password);
    if (!co_await on_authorized()) co_return false;
    tell_cm_login(req.my_id, req.my_name);
    co_return true;
  }
  record_failure(ip, check.snapshot.minute, check.now_minute, false, LoginFailureKind::Password);
  maybe_rotate_temporary_password(false, ip);
  // A wrong password is not a request for approval: the manager hears nothing of
  // it, so that guessing costs the desktop neither a process nor an event.
  co_await send_login_error("Wrong Password");
  co_return true;
}

asio::awaitable<bool> Connection::check_whitelist() {
  const auto ip_list = Config::get_option("whitelist");
  const auto id_list = Config::get_option("id-whitelist");
  const WhitelistRequest request{
      ip_list,
      id_list,
      peer_addr.address(),
      ip,
      login_state.login_request ? std::string_view(login_state.login_request->my_id) : std::string_view(),
      login_state.login_request ? std::string_view(login_state.login_request->my_name) : std::string_view()};
  const auto decision = server::check_whitelist(request);
  if (decision.verdict == WhitelistVerdict::IpBlocked) {
    co_await send_login_error(decision.refusal);
    post_alarm_audit(decision.alarm_type, decision.alarm_info);
    co_await pause_one_second();
    co_return false;
  }
  if (decision.identity_list_in_force) {
    // Guessing identities against the list is limited like guessing passwords.
    const auto minute = current_login_failure_minute();
    purge_stale_id_whitelist_failures(ip, minute);
    const auto limits = check_login_failure(ip, LoginFailureKind::IdWhitelist, minute);
    if (!limits.allowed()) {
      co_await refuse_login_failure(limits);
      co_return false;
    }
    if (decision.verdict == WhitelistVerdict::IdBlocked) {
      record_failure(ip, limits.snapshot.minute, limits.now_minute, false, LoginFailureKind::IdWhitelist);
      co_await send_login_error(decision.refusal);
      post_alarm_audit(decision.alarm_type, decision.alarm_info);
      co_await pause_one_second();
      co_return false;
    }
  }
  co_return true;
}

asio::awaitable<bool> Connection::on_auth_2fa(const message::Auth2FA& answer) {
  const auto check = check_login_failure(ip, LoginFailureKind::TwoFactor, current_login_failure_minute());
  if (!check.allowed()) co_return co_await refuse_login_failure(check);
  if (!login_state.require_2fa) co_return true;
  auto valid = login_state.require_2fa->check_current(answer.code);
  if (!valid) co_return true;
  if (!*valid) {
    record_failure(ip, check.snapshot.minute, check.now_minute, false, LoginFailureKind::TwoFactor);
    co_await send_login_error("Wrong 2FA Code");
    co_return true;
  }
  record_failure(ip, check.snapshot.minute, check.now_minute, true, LoginFailureKind::TwoFactor);
  login_state.require_2fa.reset();
  login_state.tfa_requested = false;
  login_state.two_factor = 1;
  if (login_state.login_request)
    mark_recent_session_two_factor(session_key_of(*login_state.login_request), incoming::ConnClock::now());
  // Trusted before the peer hears that it is in: its next login may follow at once.
  if (login_state.login_request && !answer.hwid.empty() && trusted_devices_enabled()) {
    wyq_common::config::TrustedDevice device;
    device.hwid = std::vector<uint8_t>(answer.hwid.data(), answer.hwid.data() + answer.hwid.size());
    device.time = now_millis();
    device.id = login_state.login_request->my_id;
    device.name = login_state.login_request->my_name;
    device.platform = login_state.login_request->my_platform;
    Config::add_trusted_device(std::move(device));
  }
  if (!co_await on_authorized()) co_return false;
  if (login_state.login_request) {
    tell_cm_login(login_state.login_request->my_id, login_state.login_request->my_name);
  }
  co_return true;
}

asio::awaitable<bool> Connection::on_switch_sides_response(const message::SwitchSidesResponse& response) {
  if (!response.lr.has()) co_return true;
  const auto& lr = response.lr.get();
  switch (ipc::check_switch_sides_response(response, lr.my_id, ipc::take_switch_sides_uuid(lr.my_id))) {
    case ipc::SwitchSidesVerdict::Drop: co_return true;
    case ipc::SwitchSidesVerdict::RejectKind: co_await send_login_error("Connection not allowed"); co_return false;
    case ipc::SwitchSidesVerdict::Accept: break;
  }
  // The answer must stay inside the scope this connection logged in with.
  const auto scope = classify_login_scope(lr);
  if (initial_scope && sodium_memcmp(initial_scope->data(), scope.data(), scope.size()) != 0) {
    co_await send_login_error("Connection not allowed");
    co_return false;
  }
  initial_scope = scope;
  reset_login_state();
  note_login_request(lr);
  if (!co_await check_whitelist()) co_return false;
  login_state.from_switch = true;
  login_state.primary_auth = 4;
  if (!co_await on_authorized()) co_return false;
  tell_cm_login(lr.my_id, lr.my_name);
  co_return true;
}

asio::awaitable<bool> Connection::on_authorized() {
  if (login_state.authorized) co_return true;
  if (login_state.require_2fa) {
    if (!is_recent_session(true) && !login_state.trusted_device_bypass) {
      // In the background: the answer to the peer never waits for the bot.
      auth_2fa::send_2fa_code_to_telegram_bot(login_state.require_2fa, ip);
      login_state.tfa_requested = true;
      co_await send_login_error("2FA Required");
      co_return true;
    }
    if (login_state.trusted_device_bypass) login_state.two_factor = 2;
  }
  login_state.tfa_requested = false;
  if (!co_await take_session_place()) co_return false;

  switch (co_await check_terminal_login()) {
    case Gate::StopTrue:
      co_return true;
    case Gate::StopFalse:
      co_return false;
    case Gate::Continue:
      break;
  }
  // The pre-login frame cap gives way to the session's: the peer is known now.
  static_assert(incoming::SESSION_MAX_FRAME > clipboard::kMaxReceivedImageBytes + clipboard::kMaxReceivedTextBytes);
  stream.set_frame_limit(incoming::SESSION_MAX_FRAME);
  if (login_state.login_request && login_state.login_request->has_port_forward() && !forward_->state().forwarding_socket &&
      !forward_->state().port_forward_mux) {
    if (!co_await setup_port_forward()) co_return false;
  }
  login_state.authorized = true;
  WLOG_DEBUG("#{} Login accepted", id());
  // The login answer and the first picture come before the AV1 speed test's next frame.
  kestrel::common::codec::hold_speed_test(std::chrono::milliseconds(1500));
  login_state.awaiting_cm_approval = false;
  if (const auto& signal = unauth_guard.eviction()) signal->set_waker(nullptr);
  incoming::remove_conn_entries(id());
  unauth_guard.release();
  wyq_common::password_security::update_temporary_password();
  clear_login_failures(ip, LoginFailureKind::IdWhitelist);

  // An earlier record of this connection is released before the new one exists,
  // so its clean-up cannot take the new entries with it.
  if (login_state.login_kind != kNoLoginKind) release_session_resources();
  const auto kind = kind_of(*this);
  {
    AuthedConn entry;
    if (login_state.login_request) {
      entry.peer_id = login_state.login_request->my_id;
      entry.peer_name = login_state.login_request->my_name;
      entry.session_id = login_state.login_request->session_id;
      entry.newer_windows_peer = kind == AuthorizedConnType::Remote &&
                                 wyq_common::version_to_number(login_state.login_request->version) >= 1003009 &&
                                 login_state.login_request->my_platform == "Windows";
    }
    entry.sender = inner.main;
    entry.conn_id = id();
    entry.kind = kind;
    AUTHED_CONNS().with([&](std::vector<AuthedConn>& entries) { entries.push_back(std::move(entry)); });
  }
  report_authed_counts();
  desktop_prep::register_wallpaper_exit_handler();
  if (kind == AuthorizedConnType::Remote || kind == AuthorizedConnType::ViewCamera) {
    VIDEO_QOS().with([&](VideoQoS& qos) { qos.add_user(id()); });
  }
  login_state.login_kind = static_cast<uint8_t>(kind);
  recv_time_cell.reset();
  if (login_state.login_request) recv_time_cell = recent_session_last_seen(session_key_of(*login_state.login_request));
  if (login_state.primary_auth == 1 || login_state.primary_auth == 4) login_state.two_factor = 0;
  {
    nlohmann::json audit{{"peer",
                          {login_state.login_request ? login_state.login_request->my_id : "",
                           login_state.login_request ? login_state.login_request->my_name : ""}},
                         {"type", static_cast<int>(kind)}};
    if (login_state.primary_auth != 0) audit["primary_auth"] = login_state.primary_auth;
    if (login_state.two_factor != 0) audit["two_factor"] = login_state.two_factor;
    post_conn_audit(std::move(audit));
  }
  if (!co_await send_login_response()) co_return true;
  WLOG_DEBUG("#{} Login response sent", id());
  co_await start_session();
  co_return true;
}

asio::awaitable<bool> Connection::setup_port_forward() {
  const auto& pf = login_state.login_request->port_forward();
  if (pf.multiplex) {
    // Forwarded channels travel as session messages: the pre-login cap returns.
    if (stream.kind() == wyq_common::Stream::Kind::Tcp) stream.set_frame_limit(incoming::PRE_AUTH_MAX_FRAME);
    co_return forward_->start_mux(inner.main);
  }
  if (auto refusal = co_await forward_->connect_target(pf)) {
    co_await send_login_error(std::move(*refusal));
    co_return false;
  }
  co_return true;
}

// A session holds threads and buffers: one address, and the whole server, keep
// only so many; a login past either is refused in words the peer can show.
asio::awaitable<bool> Connection::take_session_place() {
  if (session_guard) co_return true;
  auto admitted = incoming::admit_session(peer_addr.address());
  if (!admitted) {
    WLOG_WARN("#{} Login of {} refused: {}", id(), ip, admitted.error().message);
    co_await send_login_error(admitted.error().message);
    co_return false;
  }
  session_guard.emplace(std::move(*admitted));
  co_return true;
}

void Connection::release_authorization() {
  if (!login_state.authorized) return;
  {
    AUTHED_CONNS().with([&](std::vector<AuthedConn>& entries) {
      std::erase_if(entries, [&](const AuthedConn& c) { return c.conn_id == id(); });
    });
  }
  report_authed_counts();
}

}  // namespace server
