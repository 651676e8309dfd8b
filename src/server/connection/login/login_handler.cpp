// The login requests and their ordered checks, the two-factor code, the switch
// back of sides and the manager's approval.

#include "server/connection/login/login_handler.h"

#include <sodium.h>

#include <chrono>
#include <span>
#include <utility>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "incoming/conn_clock.h"
#include "ipc/switch_sides.h"
#include "platform/nologin.h"
#include "platform/privacy_mode.h"
#include "platform/session.h"
#include "server/connection/files/file_handler.h"
#include "server/connection/forward/forward_handler.h"
#include "server/connection/terminal/terminal_handler.h"
#include "server/connection/video/display_handler.h"
#include "server/core/cm_channel.h"
#include "server/core/session_scope.h"
#include "server/login/auth_2fa.h"
#include "server/login/id_whitelist.h"
#include "server/login/login_failures.h"
#include "server/login/login_record.h"
#include "server/login/password_check.h"
#include "server/login/recent_sessions.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/config_reload.h"
#include "wyq_common/config/password_security.h"
#include "wyq_common/log.h"
#include "wyq_common/random.h"
#include "wyq_common/stream/stream.h"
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

}  // namespace

message::Message login_error_message(std::string text) {
  message::Message msg;
  auto& res = msg.mut_login_response();
  res.enable_trusted_devices = text == "2FA Required" && Config::get_option("enable-trusted-devices") != "N";
  res.set_error(std::move(text));
  return msg;
}

asio::awaitable<void> pause_one_second() {
  incoming::ConnTimer t(co_await asio::this_coro::executor);
  t.expires_after(1s);
  auto [ec] = co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  (void)ec;
}

asio::awaitable<void> LoginHandler::send_login_error(std::string text) {
  co_await port_.send(login_error_message(std::move(text)));
}

const message::Hash& LoginHandler::make_challenge() {
  hash_.salt = Config::permanent_password_material();
  hash_.challenge = wyq_common::random_string_from_charset(
      6, std::span<const char>(kChallengeAlphabet.data(), kChallengeAlphabet.size()));
  return hash_;
}

CmLoginFacts LoginHandler::cm_facts() const {
  const auto& permissions = port_.permissions();
  CmLoginFacts f;
  f.conn_id = port_.id();
  f.file_transfer = families_.files.state().file_transfer.has_value();
  f.view_camera = families_.display.state().view_camera;
  f.terminal = families_.terminal.state().terminal;
  if (state_.login_request) f.avatar = state_.login_request->avatar;
  f.port_forward_address = families_.forward.state().port_forward_target;
  f.keyboard = permissions.keyboard;
  f.clipboard = permissions.clipboard;
  f.audio = permissions.audio;
  f.file = permissions.file;
  f.restart = permissions.restart;
  f.recording = permissions.recording;
  f.block_input = permissions.block_input;
  f.privacy_mode = permissions.privacy_mode;
  f.from_switch = state_.from_switch;
  return f;
}

// The connection manager's channel (and with it, when needed, the manager itself)
// starts with the first login it is told of: never for a stream that only knocked.
void LoginHandler::tell_cm_login(const std::string& peer_id, const std::string& peer_name) {
  port_.open_cm_channel();
  try_start_cm(port_.to_cm(), cm_facts(), peer_id, peer_name, state_.authorized, state_.awaiting_cm_approval);
}

void LoginHandler::reset_login_state() {
  families_.files.state().file_transfer.reset();
  families_.display.state().view_camera = false;
  families_.terminal.state().terminal = false;
  families_.terminal.state().terminal_persistent = false;
  families_.forward.state().port_forward_target.clear();
  families_.forward.state().port_forward_rdp = false;
}

asio::awaitable<bool> LoginHandler::refuse_login_failure(const LoginFailureCheck& check) {
  const auto& refusal = *check.refusal;
  co_await send_login_error(refusal.text);
  if (refusal.alarm_type != 0) {
    port_.post_alarm_audit(
        refusal.alarm_type,
        login_failure_alarm_info(port_.peer_ip(), state_.login_request ? state_.login_request->my_id : "",
                                 state_.login_request ? state_.login_request->my_name : ""));
  }
  // The address is locked out: the connection ends, so that one connection cannot
  // repeat the refused login as fast as it can send it.
  co_return false;
}

bool LoginHandler::is_recent_session(bool two_factor_intent) {
  if (!state_.login_request) return false;
  const LoginChallenge challenge{
      hash_.salt, hash_.challenge,
      std::span<const uint8_t>(state_.login_request->password.data(), state_.login_request->password.size())};
  const bool found = server::is_recent_session(session_key_of(*state_.login_request), two_factor_intent, challenge,
                                               incoming::ConnClock::now());
  if (found) {
    if (two_factor_intent) {
      state_.two_factor = 1;
    } else {
      state_.primary_auth = kLoginOriginTemporary;
    }
  }
  return found;
}

asio::awaitable<bool> LoginHandler::on_login_request(message::LoginRequest req) {
  // The options that gate logins as they stand now, also when another process changed the file.
  wyq_common::config::reload_options_if_changed();
  const bool kept = co_await keep_login_scope(req);
  if (!kept) co_return false;
  state_.tfa_requested = false;
  note_login_request(req);
  if (state_.authorized) co_return true;

  reset_login_state();
  const bool listed = co_await check_whitelist();
  if (!listed) co_return false;
  const bool taken = co_await take_login_kind(req);
  if (!taken) co_return false;

  const bool long_sends = families_.files.state().file_transfer || families_.terminal.state().terminal ||
                          req.union_case() == message::LoginRequest::UnionCase::kPortForward;
  port_.peer_stream().set_send_timeout(long_sends ? 120000 : kSessionSendTimeoutMs);

  if (!is_ip_or_domain_with_port(req.username) && req.username != Config::get_id()) {
    co_await send_login_error("Offline");
    co_return false;
  }
  co_return co_await check_credentials(req);
}

// A connection keeps the scope of its first login: another kind or target ends it.
asio::awaitable<bool> LoginHandler::keep_login_scope(const message::LoginRequest& req) {
  const auto scope = classify_login_scope(req);
  if (!initial_scope_) {
    initial_scope_ = scope;
  } else if (sodium_memcmp(initial_scope_->data(), scope.data(), scope.size()) != 0) {
    WLOG_WARN("Rejected login scope change: conn_id={}, initial={}, requested={}", port_.id(),
              state_.login_request ? login_kind_name(*state_.login_request) : "remote", login_kind_name(req));
    co_await send_login_error("Connection not allowed");
    co_return false;
  }
  co_return true;
}

// The request becomes the connection's; the trusted-device bypass belongs to it alone.
void LoginHandler::note_login_request(const message::LoginRequest& req) {
  const auto record = record_login_request(req, state_.require_2fa.has_value());
  state_.trusted_device_bypass = record.trusted_device_bypass;
  families_.display.state().video_ack_required = record.video_ack_required;
  if (record.options) state_.pending_login_options = record.options;
  state_.login_request = req;
}

asio::awaitable<bool> LoginHandler::refuse_login_kind(std::string text) {
  co_await send_login_error(std::move(text));
  co_await pause_one_second();
  co_return false;
}

// What the request asks to open, if its option allows it; false ends the connection.
asio::awaitable<bool> LoginHandler::take_login_kind(message::LoginRequest& req) {
  const auto& scope = port_.permissions().control_permissions;
  switch (req.union_case()) {
    case message::LoginRequest::UnionCase::kFileTransfer:
      if (!scoped_option_enabled("enable-file-transfer", scope))
        co_return co_await refuse_login_kind("No permission of file transfer");
      families_.files.state().file_transfer = std::make_pair(req.file_transfer().dir, req.file_transfer().show_hidden);
      break;
    case message::LoginRequest::UnionCase::kPortForward:
      if (!scoped_option_enabled("enable-tunnel", scope))
        co_return co_await refuse_login_kind("No permission of IP tunneling");
      {
        const auto target = normalize_port_forward_target(req.mut_port_forward());
        families_.forward.state().port_forward_target = target.address;
        families_.forward.state().port_forward_rdp = target.rdp;
      }
      state_.login_request->set_port_forward(req.port_forward());
      break;
    case message::LoginRequest::UnionCase::kViewCamera:
      if (!scoped_option_enabled("enable-camera", scope))
        co_return co_await refuse_login_kind("No permission of viewing camera");
      families_.display.state().view_camera = true;
      break;
    case message::LoginRequest::UnionCase::kTerminal: {
      if (!scoped_option_enabled("enable-terminal", scope))
        co_return co_await refuse_login_kind("No permission of terminal");
      auto& terminal = families_.terminal.state();
      terminal.terminal = true;
      if (state_.pending_login_options) {
        terminal.terminal_persistent =
            state_.pending_login_options->terminal_persistent == message::OptionMessage::BoolOption::Yes;
      }
      terminal.terminal_service_id = req.terminal().service_id;
      break;
    }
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
asio::awaitable<bool> LoginHandler::check_credentials(const message::LoginRequest& req) {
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
  const auto check = check_login_failure(port_.peer_ip(), LoginFailureKind::Password, current_login_failure_minute());
  if (!check.allowed()) co_return co_await refuse_login_failure(check);

  if (is_recent_session(false)) {
    const bool in = co_await on_authorized();
    if (!in) co_return false;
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

asio::awaitable<bool> LoginHandler::check_password(const message::LoginRequest& req, bool prelogin,
                                                   const LoginFailureCheck& check) {
  const auto& ip = port_.peer_ip();
  const LoginChallenge challenge{hash_.salt, hash_.challenge,
                                 std::span<const uint8_t>(req.password.data(), req.password.size())};
  if (auto origin = validate_password(challenge, prelogin, session_key_of(req), incoming::ConnClock::now())) {
    state_.primary_auth = *origin;
    record_failure(ip, check.snapshot.minute, check.now_minute, true, LoginFailureKind::Password);
    const bool in = co_await on_authorized();
    if (!in) co_return false;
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

asio::awaitable<bool> LoginHandler::check_whitelist() {
  const auto& ip = port_.peer_ip();
  const auto ip_list = Config::get_option("whitelist");
  const auto id_list = Config::get_option("id-whitelist");
  const WhitelistRequest request{
      ip_list,
      id_list,
      port_.peer_address(),
      ip,
      state_.login_request ? std::string_view(state_.login_request->my_id) : std::string_view(),
      state_.login_request ? std::string_view(state_.login_request->my_name) : std::string_view()};
  const auto decision = server::check_whitelist(request);
  if (decision.verdict == WhitelistVerdict::IpBlocked) {
    co_await send_login_error(decision.refusal);
    port_.post_alarm_audit(decision.alarm_type, decision.alarm_info);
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
      port_.post_alarm_audit(decision.alarm_type, decision.alarm_info);
      co_await pause_one_second();
      co_return false;
    }
  }
  co_return true;
}

asio::awaitable<bool> LoginHandler::on_auth_2fa(const message::Auth2FA& answer) {
  const auto& ip = port_.peer_ip();
  const auto check = check_login_failure(ip, LoginFailureKind::TwoFactor, current_login_failure_minute());
  if (!check.allowed()) co_return co_await refuse_login_failure(check);
  if (!state_.require_2fa) co_return true;
  auto valid = state_.require_2fa->check_current(answer.code);
  if (!valid) co_return true;
  if (!*valid) {
    record_failure(ip, check.snapshot.minute, check.now_minute, false, LoginFailureKind::TwoFactor);
    co_await send_login_error("Wrong 2FA Code");
    co_return true;
  }
  record_failure(ip, check.snapshot.minute, check.now_minute, true, LoginFailureKind::TwoFactor);
  state_.require_2fa.reset();
  state_.tfa_requested = false;
  state_.two_factor = 1;
  if (state_.login_request)
    mark_recent_session_two_factor(session_key_of(*state_.login_request), incoming::ConnClock::now());
  // Trusted before the peer hears that it is in: its next login may follow at once.
  if (state_.login_request && !answer.hwid.empty() && trusted_devices_enabled()) {
    wyq_common::config::TrustedDevice device;
    device.hwid = std::vector<uint8_t>(answer.hwid.data(), answer.hwid.data() + answer.hwid.size());
    device.time = now_millis();
    device.id = state_.login_request->my_id;
    device.name = state_.login_request->my_name;
    device.platform = state_.login_request->my_platform;
    Config::add_trusted_device(std::move(device));
  }
  const bool in = co_await on_authorized();
  if (!in) co_return false;
  if (state_.login_request) {
    tell_cm_login(state_.login_request->my_id, state_.login_request->my_name);
  }
  co_return true;
}

asio::awaitable<bool> LoginHandler::on_switch_sides_response(const message::SwitchSidesResponse& response) {
  if (!response.lr.has()) co_return true;
  const auto& lr = response.lr.get();
  switch (ipc::check_switch_sides_response(response, lr.my_id, ipc::take_switch_sides_uuid(lr.my_id))) {
    case ipc::SwitchSidesVerdict::Drop: co_return true;
    case ipc::SwitchSidesVerdict::RejectKind: co_await send_login_error("Connection not allowed"); co_return false;
    case ipc::SwitchSidesVerdict::Accept: break;
  }
  // The answer must stay inside the scope this connection logged in with.
  const auto scope = classify_login_scope(lr);
  if (initial_scope_ && sodium_memcmp(initial_scope_->data(), scope.data(), scope.size()) != 0) {
    co_await send_login_error("Connection not allowed");
    co_return false;
  }
  initial_scope_ = scope;
  reset_login_state();
  note_login_request(lr);
  const bool listed = co_await check_whitelist();
  if (!listed) co_return false;
  state_.from_switch = true;
  state_.primary_auth = 4;
  const bool in = co_await on_authorized();
  if (!in) co_return false;
  tell_cm_login(lr.my_id, lr.my_name);
  co_return true;
}

bool LoginHandler::take_cm_authorize() {
  // Only a login that waits for the local user is let in by the manager.
  if (!server::take_cm_authorize(state_.awaiting_cm_approval, state_.authorized)) return false;
  state_.cm_authorized = 1;
  state_.require_2fa.reset();
  return true;
}

asio::awaitable<bool> LoginHandler::on_authorized() {
  if (state_.authorized) co_return true;
  if (state_.require_2fa) {
    if (!is_recent_session(true) && !state_.trusted_device_bypass) {
      // In the background: the answer to the peer never waits for the bot.
      auth_2fa::send_2fa_code_to_telegram_bot(state_.require_2fa, port_.peer_ip());
      state_.tfa_requested = true;
      co_await send_login_error("2FA Required");
      co_return true;
    }
    if (state_.trusted_device_bypass) state_.two_factor = 2;
  }
  state_.tfa_requested = false;
  co_return co_await port_.accept_login();
}

void LoginHandler::note_accepted() {
  wyq_common::password_security::update_temporary_password();
  clear_login_failures(port_.peer_ip(), LoginFailureKind::IdWhitelist);
}

nlohmann::json LoginHandler::accepted_audit(AuthorizedConnType kind) {
  if (state_.primary_auth == 1 || state_.primary_auth == 4) state_.two_factor = 0;
  nlohmann::json audit{{"peer",
                        {state_.login_request ? state_.login_request->my_id : "",
                         state_.login_request ? state_.login_request->my_name : ""}},
                       {"type", static_cast<int>(kind)}};
  if (state_.primary_auth != 0) audit["primary_auth"] = state_.primary_auth;
  if (state_.two_factor != 0) audit["two_factor"] = state_.two_factor;
  return audit;
}

}  // namespace server
