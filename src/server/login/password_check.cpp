// The login digest check against the device's passwords, and the rotation of the
// temporary password after a run of wrong answers.

#include "server/login/password_check.h"

#include <sodium.h>

#include <array>
#include <vector>

#include "wyq_common/base64.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyq_common/config/password_security.h"

namespace server {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::connection";

using wyq_common::config::Config;
namespace permanent_password = wyq_common::config::permanent_password;
namespace password_security = wyq_common::password_security;

void wipe_checked_password(std::string& text) {
  if (!text.empty()) sodium_memzero(text.data(), text.size());
}

template <size_t N>
void wipe_checked_password(std::array<uint8_t, N>& bytes) {
  sodium_memzero(bytes.data(), bytes.size());
}

bool equal_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::array<uint8_t, 32> sha256(std::span<const uint8_t> first, std::string_view second) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, first.data(), first.size());
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(second.data()), second.size());
  std::array<uint8_t, 32> digest{};
  crypto_hash_sha256_final(&state, digest.data());
  sodium_memzero(&state, sizeof state);
  return digest;
}

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The permanent password from its storage, or the preset password when the storage is empty.
bool matches_permanent_or_preset(const LoginChallenge& login) {
  auto [storage, salt] = Config::get_permanent_password_storage_and_salt();
  bool matched = false;
  if (!storage.empty()) {
    if (permanent_password::is_valid_storage(storage, salt)) {
      if (auto hash = permanent_password::decode_hash_storage(storage)) {
        matched = check_hashed_password(*hash, login);
        wipe_checked_password(*hash);
      } else {
        matched = check_password(storage, login);
      }
    }
    wipe_checked_password(storage);
    return matched;
  }
  auto [preset, preset_salt] = wyq_common::config::preset_password_and_salt();
  if (preset.empty()) return false;
  if (preset_salt.empty()) {
    matched = check_password(preset, login);
  } else if (preset.size() >= 2 && preset.starts_with("00")) {
    if (auto bytes = wyq_common::base64_decode(std::string_view(preset).substr(2))) {
      if (bytes->size() == 32) matched = check_hashed_password(std::span<const uint8_t, 32>(bytes->data(), 32), login);
      if (!bytes->empty()) sodium_memzero(bytes->data(), bytes->size());
    }
  }
  wipe_checked_password(preset);
  return matched;
}

}  // namespace

bool check_password(std::string_view candidate, const LoginChallenge& login) {
  if (candidate.empty()) return false;
  auto h1 = sha256(bytes_of(candidate), login.salt);
  const bool matched = check_hashed_password(h1, login);
  wipe_checked_password(h1);
  return matched;
}

bool check_hashed_password(std::span<const uint8_t, 32> h1, const LoginChallenge& login) {
  if (login.answer.size() != 32) return false;
  auto h2 = sha256(h1, login.challenge);
  const bool matched = sodium_memcmp(h2.data(), login.answer.data(), h2.size()) == 0;
  wipe_checked_password(h2);
  return matched;
}

std::optional<uint8_t> validate_password(const LoginChallenge& login, bool prelogin, const RecentSessionKey& key,
                                         incoming::ConnClock::time_point now) {
  if (Config::get_option("verification-method") != "use-permanent-password") {
    std::string temporary = password_security::temporary_password();
    const bool matched = check_password(temporary, login);
    if (matched) record_temporary_password_session(key, temporary, now);
    wipe_checked_password(temporary);
    if (matched) {
      maybe_rotate_temporary_password(true, {});
      return kLoginOriginTemporary;
    }
  }
  const bool temporary_only = Config::get_option("verification-method") == "use-temporary-password";
  if (!prelogin && temporary_only) return std::nullopt;
  if (!matches_permanent_or_preset(login)) return std::nullopt;
  if (prelogin && temporary_only) WLOG_INFO("Permanent password accepted via logon-screen fallback");
  return kLoginOriginPermanent;
}

TemporaryPasswordStreak& TEMPORARY_PASSWORD_STREAK() {
  static TemporaryPasswordStreak* streak = new TemporaryPasswordStreak();  // lives until exit
  return *streak;
}

void clear_temporary_password_streak_for_test() {
  auto& streak = TEMPORARY_PASSWORD_STREAK();
  std::lock_guard lock(streak.mu);
  wipe_checked_password(streak.tracked_password);
  streak.tracked_password.clear();
  streak.consecutive_failures = 0;
}

void maybe_rotate_temporary_password(bool success, std::string_view ip) {
  if (Config::get_option("verification-method") == "use-permanent-password") return;
  auto& streak = TEMPORARY_PASSWORD_STREAK();
  std::lock_guard lock(streak.mu);
  std::string current = password_security::temporary_password();
  if (current.empty()) return;
  if (!equal_secret(current, streak.tracked_password)) {
    wipe_checked_password(streak.tracked_password);
    streak.tracked_password.swap(current);
    streak.consecutive_failures = 0;
  }
  wipe_checked_password(current);
  if (success) {
    streak.consecutive_failures = 0;
    return;
  }
  ++streak.consecutive_failures;
  if (streak.consecutive_failures < kTemporaryPasswordFailureLimit) return;
  password_security::update_temporary_password();
  WLOG_WARN("Temporary password rotated after too many consecutive wrong attempts: failures={}, ip={}",
            streak.consecutive_failures, ip);
  wipe_checked_password(streak.tracked_password);
  streak.tracked_password = password_security::temporary_password();
  streak.consecutive_failures = 0;
}

}  // namespace server
