#pragma once

// Keeps a logged-in peer inside the kind of session it asked for: the fingerprint
// of a login's scope, the per-message check, the options a camera or terminal
// session may change, the alarm of a violation and the terminal-service owner check.

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "message.wyq.h"
#include "server/core/queues.h"
#include "server/core/registries.h"

namespace server {

// The kind of a session; the numbers are those of the authorised-connection list.
enum class SessionKind : uint8_t {
  Remote = std::to_underlying(AuthorizedConnType::Remote),
  FileTransfer = std::to_underlying(AuthorizedConnType::FileTransfer),
  PortForward = std::to_underlying(AuthorizedConnType::PortForward),
  ViewCamera = std::to_underlying(AuthorizedConnType::ViewCamera),
  Terminal = std::to_underlying(AuthorizedConnType::Terminal),
  Unknown = kNoLoginKind,
};

// "unknown", "remote", "file_transfer", "port_forward", "view_camera", "terminal".
std::string_view session_kind_text(SessionKind kind);
// A connection's recorded login kind byte; values outside the table are Unknown.
SessionKind session_kind_from_byte(uint8_t login_kind);
constexpr SessionKind to_session_kind(AuthorizedConnType type) { return SessionKind(std::to_underlying(type)); }

// The kind a login request asks for, by its union member.
SessionKind login_session_kind(const message::LoginRequest& request);
// Its name: "remote" (no member), "file_transfer", "port_forward", "view_camera", "terminal".
std::string_view login_kind_name(const message::LoginRequest& request);

// SHA-256 over the identity and the kind-specific target of a login; a later login
// of the same connection must give the same value.
using LoginScope = std::array<uint8_t, 32>;
LoginScope classify_login_scope(const message::LoginRequest& request);

// The name a message is reported by: "empty", "mouse_event", ..., "misc.option", "message.other".
std::string message_kind_name(const message::Message& message);

// Absent when the message belongs to a session of this kind; otherwise the name to
// report ("session.auth_type" for every refusal before authorisation).
std::optional<std::string> message_scope_violation(SessionKind session_kind, const message::Message& message);

// A peer's options reduced to what a camera or terminal session may change.
struct ScopedOptions {
  bool has_any = false;                 // a kept field carries a value
  message::OptionMessage reduced;       // every other field at its default
  std::optional<std::string> error;     // "login.option": the peer asked for more
};
ScopedOptions camera_scope_options(const message::OptionMessage& options);
ScopedOptions terminal_scope_options(const message::OptionMessage& options);

// The alarm of a message outside the session's scope.
inline constexpr uint8_t kScopeViolationAlarm = 9;
nlohmann::json scope_violation_alarm_info(std::string_view peer_id, std::string_view peer_name, std::string_view ip,
                                          SessionKind session_kind, std::string_view kind_name);

// ---- the terminal service's owner ----
inline constexpr std::string_view kTerminalUserMismatch = "Terminal service user mismatch detected.";

// The is-user flag of a terminal service, read under its lock; none when no service
// of that id exists.
using TerminalServiceIsUser = std::function<std::optional<bool>(std::string_view service_id)>;

enum class TerminalUserCheck { Continue, EndSession };
// Runs once per connection (`checked` records that it ran) and only for terminal
// sessions. EndSession: the service belongs to a user; the caller sends
// kTerminalUserMismatch as a login error, waits one second and ends the session.
TerminalUserCheck check_terminal_service_user(SessionKind session_kind, bool& checked, std::string_view service_id,
                                              std::string_view ip, ConnId conn_id,
                                              const TerminalServiceIsUser& service_is_user);

}  // namespace server
