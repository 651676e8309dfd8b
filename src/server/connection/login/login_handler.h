#pragma once

// The login family of a connection: the challenge, the login requests with their
// checks in order (scope, whitelist, kind, approval mode, failure limits,
// remembered sessions, password), the two-factor code, the switch back of sides,
// the manager's approval and what the manager is told of each login. Runs on the
// connection's task; the connection holds it, lends it the families a login opens,
// and outlives it. Once every check has passed, the connection takes over
// through the port (accept_login) to start the session.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "server/connection/port.h"
#include "server/login/login_state.h"

namespace server {

class DisplayHandler;
class FileHandler;
class ForwardHandler;
class TerminalHandler;
struct CmLoginFacts;
struct LoginFailureCheck;

inline constexpr std::string_view kChallengeAlphabet = "23456789abcdefghijkmnpqrstuvwxyz";
// The peer stream's send time-out; file transfers, terminals and port forwards get 120 s.
inline constexpr uint64_t kSessionSendTimeoutMs = 12000;

// The answer that refuses a login, or asks the peer for more, with `text`.
message::Message login_error_message(std::string text);
// The pause before a refused login's connection ends.
asio::awaitable<void> pause_one_second();

class LoginHandler {
 public:
  // The families whose state a login request sets: what it opens and its target.
  struct Families {
    FileHandler& files;
    DisplayHandler& display;
    TerminalHandler& terminal;
    ForwardHandler& forward;
  };

  LoginHandler(ConnectionPort& port, Families families) : port_(port), families_(families) {}

  LoginState& state() { return state_; }
  const LoginState& state() const { return state_; }

  // Makes the connection's challenge: the salt of the permanent password and a
  // fresh random text.
  const message::Hash& make_challenge();
  const message::Hash& challenge() const { return hash_; }

  // Each false ends the connection.
  asio::awaitable<bool> on_login_request(message::LoginRequest req);
  asio::awaitable<bool> on_auth_2fa(const message::Auth2FA& answer);
  asio::awaitable<bool> on_switch_sides_response(const message::SwitchSidesResponse& response);
  // The manager's Authorize: true when it lets the waiting login in (the code no
  // longer asked), then on_authorized follows.
  bool take_cm_authorize();
  // Completes a login whose checks passed: the two-factor demand, else the
  // connection's accept_login.
  asio::awaitable<bool> on_authorized();

  // For accept_login, at their places in it: the temporary password is used up and
  // the address's identity-list failures are forgiven; then the audit record of
  // the accepted login of `kind` (the second factor a first one makes moot dropped).
  void note_accepted();
  nlohmann::json accepted_audit(AuthorizedConnType kind);

 private:
  // The steps of a login request, in order; false ends the connection.
  asio::awaitable<bool> keep_login_scope(const message::LoginRequest& req);
  void note_login_request(const message::LoginRequest& req);
  asio::awaitable<bool> check_whitelist();
  asio::awaitable<bool> take_login_kind(message::LoginRequest& req);
  asio::awaitable<bool> refuse_login_kind(std::string text);
  asio::awaitable<bool> check_credentials(const message::LoginRequest& req);
  asio::awaitable<bool> check_password(const message::LoginRequest& req, bool prelogin, const LoginFailureCheck& check);
  asio::awaitable<bool> refuse_login_failure(const LoginFailureCheck& check);
  bool is_recent_session(bool two_factor_intent);
  void reset_login_state();
  CmLoginFacts cm_facts() const;
  void tell_cm_login(const std::string& peer_id, const std::string& peer_name);
  asio::awaitable<void> send_login_error(std::string text);

  ConnectionPort& port_;
  Families families_;
  LoginState state_;
  message::Hash hash_;
  // The scope of the first login; another kind or target ends the connection.
  std::optional<std::array<uint8_t, 32>> initial_scope_;
};

}  // namespace server
