#include "base/session/login.h"

#include <sodium.h>

#include <cstring>

#include <fmt/format.h>

#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyq_common/version.h"

namespace base::session {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::connection";

void ensure_sodium() {
  // Idempotent and thread-safe; needed before randombytes.
  [[maybe_unused]] static const int ready = sodium_init();
}

Digest sha256_of(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, a.data(), a.size());
  crypto_hash_sha256_update(&state, b.data(), b.size());
  Digest out{};
  crypto_hash_sha256_final(&state, out.data());
  sodium_memzero(&state, sizeof state);
  return out;
}

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

bool version_at_least(std::string_view version, std::string_view minimum) {
  return wyq_common::version_to_number(version) >= wyq_common::version_to_number(minimum);
}

std::string make_challenge() {
  ensure_sodium();
  std::string out(6, '\0');
  for (char& c : out) c = kChallengeAlphabet[randombytes_uniform(uint32_t(kChallengeAlphabet.size()))];
  return out;
}

Digest first_digest(std::string_view password, std::string_view salt) {
  return sha256_of(bytes_of(password), bytes_of(salt));
}

Digest login_digest(const Digest& first, std::string_view challenge) {
  return sha256_of(first, bytes_of(challenge));
}

bool password_matches(std::span<const uint8_t> received, std::string_view password, const message::Hash& hash) {
  if (password.empty() || received.size() != sizeof(Digest)) return false;
  Digest first = first_digest(password, hash.salt);
  Digest expected = login_digest(first, hash.challenge);
  const bool equal = sodium_memcmp(received.data(), expected.data(), expected.size()) == 0;
  sodium_memzero(first.data(), first.size());
  sodium_memzero(expected.data(), expected.size());
  return equal;
}

LoginPassword login_password(std::string_view typed, const std::optional<Digest>& remembered,
                             const message::Hash& hash) {
  LoginPassword out;
  if (!typed.empty()) {
    out.remembered = first_digest(typed, hash.salt);
  } else if (remembered) {
    out.remembered = remembered;
  } else {
    return out;
  }
  const Digest digest = login_digest(*out.remembered, hash.challenge);
  out.field = base::wire::Bytes(digest.data(), digest.size());
  return out;
}

Digest hardware_id(std::span<const uint8_t> unique_id) { return sha256_of(unique_id, {}); }

SessionKind session_kind(const message::LoginRequest& login) {
  using Case = message::LoginRequest::UnionCase;
  switch (login.union_case()) {
    case Case::kFileTransfer: return SessionKind::FileTransfer;
    case Case::kPortForward: return SessionKind::PortForward;
    case Case::kViewCamera: return SessionKind::ViewCamera;
    case Case::kTerminal: return SessionKind::Terminal;
    case Case::kNone: break;
  }
  return SessionKind::RemoteDesktop;
}

std::string capitalize_words(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i == start) break;
    if (!out.empty()) out += ' ';
    std::string word(text.substr(start, i - start));
    // Letters outside ASCII keep their case: no locale data is consulted.
    if (word[0] >= 'a' && word[0] <= 'z') word[0] = char(word[0] - 'a' + 'A');
    out += word;
  }
  return out;
}

std::string display_name(std::string_view option, std::string_view info_display_name,
                         std::string_view info_name, std::string_view os_user) {
  std::string_view chosen = option;
  if (chosen.empty()) chosen = info_display_name;
  if (chosen.empty()) chosen = info_name;
  if (chosen.empty()) chosen = os_user.empty() ? std::string_view("Unknown") : os_user;
  return capitalize_words(chosen);
}

std::string avatar_address(std::string_view option, std::string_view info_avatar, std::string_view api_server) {
  std::string avatar(option.empty() ? info_avatar : option);
  if (!avatar.starts_with('/')) return avatar;
  while (!api_server.empty() && api_server.back() == '/') api_server.remove_suffix(1);
  if (api_server.empty()) return avatar;
  return std::string(api_server) + avatar;
}

std::string login_my_id(std::string_view id, std::string_view own_server, std::string_view session_server) {
  if (own_server.empty() || own_server == session_server) return std::string(id);
  return fmt::format("{}@{}", id, own_server);
}

namespace login_error {

std::string locked_for(uint64_t seconds) {
  return fmt::format("Please try again in {} {}.", seconds, seconds == 1 ? "second" : "seconds");
}

std::string unsupported_display_server(std::string_view type) {
  return fmt::format("Unsupported display server type \"{}\", x11 or wayland expected", type);
}

}  // namespace login_error

bool peer_expects_no_password_access(std::string_view peer_version) {
  return version_at_least(peer_version, "1.2.0");
}

message::LoginResponse login_error_response(std::string_view error, bool enable_trusted_devices) {
  message::LoginResponse answer;
  answer.set_error(std::string(error));
  answer.enable_trusted_devices = enable_trusted_devices && error == login_error::k2faRequired;
  return answer;
}

message::LoginResponse two_factor_required(std::string_view enable_trusted_devices_option) {
  return login_error_response(login_error::k2faRequired, trusted_devices_enabled(enable_trusted_devices_option));
}

LoginErrorBox login_error_box(std::string_view error) {
  using namespace login_error;
  if (error == kEmptyPassword) return {{"input-password", "Password Required", ""}, true, false};
  if (error == kWrongPassword) return {{"re-input-password", "Wrong Password", "Do you want to enter again?"}, true, false};
  if (error == k2faRequired) return {{"input-2fa", "2FA Required", ""}, false, true};
  if (error == kWrong2fa) return {{"input-2fa", "Wrong 2FA Code", ""}, false, true};
  if (error == kNoPasswordAccess)
    return {{"wait-remote-accept-nook", "Prompt", "Please wait for the remote side to accept your session request..."},
            false, false};
  if (error == kWaylandLoginScreen) return {{"error", "Login Error", "Login screen using Wayland is not supported"}, false, false};
  return {{"error", "Login Error", std::string(error)}, false, false};
}

bool trusted_devices_enabled(std::string_view enable_trusted_devices_option) {
  return enable_trusted_devices_option != "N";
}

std::optional<wyq_common::config::TrustedDevice> device_to_trust(const message::Auth2FA& auth,
                                                                 const message::LoginRequest& login,
                                                                 int64_t now_ms,
                                                                 std::string_view enable_trusted_devices_option) {
  if (auth.hwid.empty() || !trusted_devices_enabled(enable_trusted_devices_option)) return std::nullopt;
  wyq_common::config::TrustedDevice device;
  device.hwid.assign(auth.hwid.data(), auth.hwid.data() + auth.hwid.size());
  device.time = now_ms;
  device.id = login.my_id;
  device.name = login.my_name;
  device.platform = login.my_platform;
  return device;
}

bool trusted_device_bypasses(std::span<const wyq_common::config::TrustedDevice> devices,
                             const message::LoginRequest& login, int64_t now_ms,
                             std::string_view enable_trusted_devices_option) {
  if (login.hwid.empty() || !trusted_devices_enabled(enable_trusted_devices_option)) return false;
  for (const auto& device : devices) {
    if (device.hwid.size() != login.hwid.size() ||
        std::memcmp(device.hwid.data(), login.hwid.data(), login.hwid.size()) != 0)
      continue;
    if (device.outdate(now_ms)) continue;
    if (device.id != login.my_id || device.name != login.my_name || device.platform != login.my_platform) continue;
    WLOG_INFO("2FA bypassed by trusted devices");
    return true;
  }
  return false;
}

}  // namespace base::session
