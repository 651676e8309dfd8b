#include "client/login/login.h"

#include <sodium.h>

#include <cerrno>
#include <cstring>

#include "base/session/login.h"
#include "client/session/session.h"
#include "common/identity/app.h"
#include "ipc/connection.h"
#include "ipc/data.h"
#include "ipc/server.h"
#include "ipc/switch_sides.h"
#include "wyq_common/base64.h"
#include "wyq_common/config/ab_cache.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/local_config.h"
#include "wyq_common/log.h"

namespace client {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::client";

std::vector<uint8_t> to_vec(const std::array<uint8_t, 32>& d) { return {d.begin(), d.end()}; }

std::vector<uint8_t> salted(std::string_view text, std::string_view salt) {
  return to_vec(base::session::first_digest(text, salt));
}

// SHA-256(digest || challenge), over any length of digest.
std::vector<uint8_t> login_digest_of(std::span<const uint8_t> digest, std::string_view challenge) {
  std::vector<uint8_t> out(crypto_hash_sha256_BYTES);
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, digest.data(), digest.size());
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size());
  crypto_hash_sha256_final(&st, out.data());
  return out;
}

void wipe(std::vector<uint8_t>& v) {
  if (!v.empty()) sodium_memzero(v.data(), v.size());
  v.clear();
}
void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

asio::awaitable<void> send_logged(wyq_common::Stream& stream, const message::Message& msg) {
  if (auto sent = co_await stream.send(msg); !sent) WLOG_DEBUG("login: send failed: {}", sent.error().message);
}

}  // namespace

namespace {

void set_password_source(const SharedSessionConfig& cfg, PasswordSource source) {
  cfg->write([&](SessionConfig& c) {
    c.password_source = std::move(source);
    return 0;
  });
}

// A switch of sides this device agreed to logs in with its code instead of a
// password; true when it did.
asio::awaitable<bool> log_in_by_switch_sides(const SharedSessionConfig& cfg, wyq_common::Stream& stream) {
  auto switch_uuid = cfg->write([](SessionConfig& c) { return std::exchange(c.switch_uuid, std::nullopt); });
  if (!switch_uuid) co_return false;
  auto uuid = ipc::parse_uuid(*switch_uuid);
  if (!uuid) co_return false;
  const std::string id = cfg->get_string_field();
  std::string text = ipc::format_uuid(*uuid);
  const bool confirmed = co_await ipc::confirm_switch_sides_uuid(id, std::move(text), ipc::SwitchSidesUuidMode::Consume);
  if (!confirmed) {
    WLOG_WARN("Ignored untrusted switch_uuid");
    co_return false;
  }
  cfg->write([](SessionConfig& c) {
    c.switch_confirmed = true;
    return 0;
  });
  co_await send_switch_sides_login(cfg, stream, *uuid);
  set_password_source(cfg, PasswordSource{});
  co_return true;
}

// The password choice; the preset password always wins when given. Then the
// saved one, the address book's, and the build's default.
std::vector<uint8_t> choose_password(const SharedSessionConfig& cfg, const std::string& start_password,
                                     std::string_view salt) {
  std::vector<uint8_t> password = cfg->read([](const SessionConfig& c) { return c.password; });
  if (password.empty() && !start_password.empty()) {
    password = salted(start_password, salt);
    set_password_source(cfg, PasswordSource{});
  }
  auto preset = cfg->write([](SessionConfig& c) { return std::exchange(c.preset_password, std::nullopt); });
  if (preset && !preset->empty()) {
    wipe(password);
    password = salted(*preset, salt);
    set_password_source(cfg, PasswordSource{PasswordSource::SharedAb{*preset}});
  }
  if (preset) wipe(*preset);
  if (password.empty()) {
    password = cfg->read([](const SessionConfig& c) { return c.config.password; });
    if (!password.empty()) set_password_source(cfg, PasswordSource{});
  }
  if (password.empty()) get_address_book_password(cfg, password);
  if (password.empty()) {
    const std::string fallback = common::get_builtin_option("default-connect-password");
    if (!fallback.empty()) {
      password = salted(fallback, salt);
      set_password_source(cfg, PasswordSource{PasswordSource::SharedAb{fallback}});
    }
  }
  return password;
}

}  // namespace

asio::awaitable<bool> handle_hash(SharedSessionConfig cfg, std::string start_password, message::Hash hash,
                                  const client::session::Session& session, wyq_common::Stream& stream) {
  cfg->write([&](SessionConfig& c) {
    c.hash = hash;
    return 0;
  });
  // Named: gcc 12 mistranslates a co_await in an if's condition before a co_return.
  const bool switched = co_await log_in_by_switch_sides(cfg, stream);
  if (switched) co_return true;

  if (wyq_common::config::is_incoming_only()) {
    session.msgbox("error", "Connection Error", "Incoming only mode");
    message::Message msg;
    msg.mut_misc().set_close_reason("Connection not allowed in incoming-only mode");
    co_await send_logged(stream, msg);
    co_return false;
  }

  std::vector<uint8_t> password = choose_password(cfg, start_password, hash.salt);
  cfg->write([&](SessionConfig& c) {
    c.password = password;
    return 0;
  });

  const bool terminal_admin =
      cfg->read([](const SessionConfig& c) { return c.conn_type == ConnType::Terminal && c.terminal_admin; });
  if (terminal_admin) {
    session.msgbox(password.empty() ? "terminal-admin-login-password" : "terminal-admin-login", "", "");
    wipe(password);
    co_return true;
  }

  std::vector<uint8_t> request;
  if (!password.empty()) {
    request = login_digest_of(password, hash.challenge);
  } else {
    session.msgbox("input-password", "Password Required", "");
  }
  wipe(password);
  co_await send_login_request(cfg, "", "", std::move(request), stream);
  co_return true;
}

asio::awaitable<void> send_login(SharedSessionConfig cfg, std::string os_username, std::string os_password,
                                 std::string typed, bool remember, wyq_common::Stream& stream) {
  auto [base, challenge] = cfg->write([&](SessionConfig& c) {
    std::vector<uint8_t> digest;
    if (!typed.empty()) {
      c.password_source = PasswordSource{};
      digest = salted(typed, c.hash.salt);
      c.remember = remember;
    } else {
      digest = c.password;
      if (digest.empty()) {
        digest = c.config.password;
        if (!digest.empty()) c.password_source = PasswordSource{};
      }
    }
    c.password = digest;
    return std::pair{std::move(digest), c.hash.challenge};
  });
  wipe(typed);
  // Nothing typed and nothing stored: the field stays empty so that the peer asks
  // its user; the digest of the bare challenge would count as a wrong password.
  std::vector<uint8_t> request;
  if (!base.empty()) request = login_digest_of(base, challenge);
  wipe(base);
  co_await send_login_request(cfg, std::move(os_username), std::move(os_password), std::move(request), stream);
}

asio::awaitable<void> send_login_request(SharedSessionConfig cfg, std::string os_username, std::string os_password,
                                         std::vector<uint8_t> password, wyq_common::Stream& stream) {
  message::Message msg;
  msg.set_login_request(
      cfg->read([&](const SessionConfig& c) { return c.create_login_request(os_username, os_password, password); }));
  wipe(password);
  wipe(os_password);
  co_await send_logged(stream, msg);
  WLOG_DEBUG("Login request sent");
}

asio::awaitable<void> send_switch_sides_login(SharedSessionConfig cfg, wyq_common::Stream& stream,
                                              std::array<uint8_t, 16> uuid) {
  message::SwitchSidesResponse response;
  response.uuid = base::wire::Bytes(std::span<const uint8_t>(uuid));
  response.lr.set(cfg->read([](const SessionConfig& c) { return c.create_login_request("", "", {}); }));
  message::Message msg;
  msg.set_switch_sides_response(std::move(response));
  co_await send_logged(stream, msg);
}

void get_address_book_password(const SharedSessionConfig& cfg, std::vector<uint8_t>& password) {
  const std::string token = wyq_common::config::LocalConfig::get_option(wyq_common::config::kAccessTokenKey);
  if (token.empty()) return;
  const auto ab = wyq_common::config::Ab::load();
  if (ab.access_token.size() != token.size() ||
      sodium_memcmp(ab.access_token.data(), token.data(), token.size()) != 0) {
    return;
  }
  const std::string id = cfg->get_string_field();
  for (const auto& entry : ab.ab_entries) {
    if (entry.name != "Legacy address book" && entry.name != "My address book") continue;
    for (const auto& peer : entry.peers) {
      if (peer.id != id) continue;
      auto decoded = wyq_common::base64_decode(peer.hash);
      if (!decoded) continue;
      password = *decoded;
      cfg->write([&](SessionConfig& c) {
        c.password_source = PasswordSource{PasswordSource::PersonalAb{std::string(decoded->begin(), decoded->end())}};
        return 0;
      });
      wipe(*decoded);
      return;
    }
  }
}

asio::awaitable<void> send_2fa(SharedSessionConfig cfg, std::string code, wyq_common::Stream& stream) {
  message::Message msg;
  msg.set_auth_2fa(cfg->read([&](const SessionConfig& c) { return make_auth_2fa(c, code); }));
  wipe(code);
  co_await send_logged(stream, msg);
}

namespace {

void report_with_errno(const client::session::Session& session, std::string_view error,
                       std::chrono::steady_clock::time_point now, int os_error) {
  const bool restarting =
      session.config()->read([&](const SessionConfig& c) { return c.is_restarting_remote_device(now); });
  if (restarting) {
    WLOG_INFO("Restart remote device, suppress connection error: {}", error);
    session.msgbox("restarting", "Restarting remote device", "Connection in progress. Please wait.");
    return;
  }
  WLOG_ERROR("Connection closed: {}({})", error, os_error);
  session.msgbox("error", "Connection Error", error);
}

}  // namespace

// errno is read first, before anything here can change it.
void report_connection_error(const client::session::Session& session, std::string_view error,
                             std::chrono::steady_clock::time_point now) {
  const int os_error = errno;
  report_with_errno(session, error, now, os_error);
}

void report_connection_error(const client::session::Session& session, std::string_view error) {
  const int os_error = errno;
  report_with_errno(session, error, client::session::Session::now(), os_error);
}

}  // namespace client
