#pragma once

// The login exchange: challenge, password digests, the fields a controlling side
// fills, the error texts and the boxes they become, and trusted devices.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/session/message_box.h"
#include "build_info.h"
#include "message.wyq.h"

namespace wyq_common::config {
struct TrustedDevice;
}  // namespace wyq_common::config

namespace base::session {

// The protocol version and platform this system announces.
inline constexpr std::string_view kVersion = build_info::VERSION;
inline constexpr std::string_view kPlatform = "Linux";

// True when `version` is at least `minimum`, both read as version numbers.
bool version_at_least(std::string_view version, std::string_view minimum);

using Digest = std::array<uint8_t, 32>;

// Six characters from the digits 2-9 and a-z without l and o, fresh per connection.
inline constexpr std::string_view kChallengeAlphabet = "23456789abcdefghijkmnpqrstuvwxyz";
std::string make_challenge();

// SHA-256(password, salt).
Digest first_digest(std::string_view password, std::string_view salt);
// SHA-256(first digest, challenge): what `LoginRequest.password` carries.
Digest login_digest(const Digest& first, std::string_view challenge);

// Controlled side: `received` is exactly the login digest of `password`; an empty
// password never matches. Constant time in the digest bytes.
bool password_matches(std::span<const uint8_t> received, std::string_view password, const message::Hash& hash);

// Controlling side: the `password` field and the first digest to remember for the
// session. A typed password wins over the remembered digest; with neither the
// field is empty (not the digest of an empty password).
struct LoginPassword {
  base::wire::Bytes field;
  std::optional<Digest> remembered;
};
LoginPassword login_password(std::string_view typed, const std::optional<Digest>& remembered,
                             const message::Hash& hash);

// SHA-256 of the device's unique identifier (machine id, or the public key).
Digest hardware_id(std::span<const uint8_t> unique_id);

enum class SessionKind { RemoteDesktop, FileTransfer, PortForward, ViewCamera, Terminal };
SessionKind session_kind(const message::LoginRequest& login);

// `my_name`: the first non-empty of the option "display-name", the account's
// "display_name" and "name"; else the OS account ("Unknown" when empty). Each
// word gets a capital first letter; words are joined by single spaces.
std::string display_name(std::string_view option, std::string_view info_display_name,
                         std::string_view info_name, std::string_view os_user);
// The word rule alone.
std::string capitalize_words(std::string_view text);

// `avatar`: the option, else the account's avatar; a path starting with "/" gets
// the management API address (without trailing slashes) in front when it is known.
std::string avatar_address(std::string_view option, std::string_view info_avatar, std::string_view api_server);

// `my_id`: with "@" and the own rendezvous server when the session uses another one.
std::string login_my_id(std::string_view id, std::string_view own_server, std::string_view session_server);

// Texts of `LoginResponse.error`.
namespace login_error {
inline constexpr std::string_view kEmptyPassword = "Empty Password";
inline constexpr std::string_view kWrongPassword = "Wrong Password";
inline constexpr std::string_view k2faRequired = "2FA Required";
inline constexpr std::string_view kWrong2fa = "Wrong 2FA Code";
inline constexpr std::string_view kNoPasswordAccess = "No Password Access";
inline constexpr std::string_view kTooManyAttempts = "Too many wrong attempts";
inline constexpr std::string_view kTryLater = "Please try 1 minute later";
inline constexpr std::string_view kNotAllowed = "Connection not allowed";
inline constexpr std::string_view kOffline = "Offline";
inline constexpr std::string_view kNoFileTransfer = "No permission of file transfer";
inline constexpr std::string_view kNoTunnel = "No permission of IP tunneling";
inline constexpr std::string_view kNoCamera = "No permission of viewing camera";
inline constexpr std::string_view kNoTerminal = "No permission of terminal";
inline constexpr std::string_view kTerminalUserMismatch = "Terminal service user mismatch detected.";
inline constexpr std::string_view kWaylandLoginScreen = "Wayland login screen is not supported";

// "Please try again in 1 second." / "Please try again in 30 seconds."
std::string locked_for(uint64_t seconds);
// Unsupported display server type "xyz", x11 or wayland expected
std::string unsupported_display_server(std::string_view type);
}  // namespace login_error

// "No Password Access" goes only to peers of version 1.2.0 or later.
bool peer_expects_no_password_access(std::string_view peer_version);

// An error answer; `enable_trusted_devices` is kept only with "2FA Required".
message::LoginResponse login_error_response(std::string_view error, bool enable_trusted_devices = false);
// "2FA Required", offering trust unless "enable-trusted-devices" is "N".
message::LoginResponse two_factor_required(std::string_view enable_trusted_devices_option);

// Controlling side: the box for an error text and what else it clears.
struct LoginErrorBox {
  MsgBox box;
  bool drop_remembered_digest = false;  // "Empty Password", "Wrong Password"
  bool clear_trust_this_device = false;  // the two 2FA texts
};
LoginErrorBox login_error_box(std::string_view error);

// -- trusted devices (controlled side) --

bool trusted_devices_enabled(std::string_view enable_trusted_devices_option);

// After an accepted 2FA code: the device to store, when the peer asked to be trusted.
std::optional<wyq_common::config::TrustedDevice> device_to_trust(const message::Auth2FA& auth,
                                                                 const message::LoginRequest& login,
                                                                 int64_t now_ms,
                                                                 std::string_view enable_trusted_devices_option);

// A later login skips the second factor: same hwid, stored at most 90 days ago,
// same id, name and platform. Logs "2FA bypassed by trusted devices" when it does.
bool trusted_device_bypasses(std::span<const wyq_common::config::TrustedDevice> devices,
                             const message::LoginRequest& login, int64_t now_ms,
                             std::string_view enable_trusted_devices_option);

}  // namespace base::session
