// Permanent password and salt of the device record, and the preset password of
// the build's fixed settings.

#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include <sodium.h>

#include "config/internal.h"
#include "wyq_common/config/config.h"
#include "wyq_common/error.h"
#include "wyq_common/random.h"
#include "wyq_common/log.h"
#include "wyq_common/config/password_security.h"

namespace wyq_common::config {
namespace {

constexpr std::string_view kLogTarget = "wyq_common::config";
constexpr size_t kSaltLen = 32;

void wipe(std::string& text) {
  if (!text.empty()) sodium_memzero(text.data(), text.size());
  text.clear();
}

std::string new_salt() {
  return random_string_from_charset(kSaltLen, password_security::kChars32);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The 32 bytes of a preset hash text "00" + Base64(32 bytes).
std::optional<std::vector<uint8_t>> preset_hash(std::string_view preset) {
  if (preset.size() < 2 || !preset.starts_with("00")) return std::nullopt;
  auto bytes = wyq_common::base64_decode(preset.substr(2));
  if (!bytes || bytes->size() != 32) return std::nullopt;
  return bytes;
}

bool matches_preset(std::string_view password, std::string_view preset,
                    std::string_view preset_salt) {
  if (password.empty() || preset.empty()) return false;
  if (preset_salt.empty()) return constant_time_equal(password, preset);
  auto expected = preset_hash(preset);
  if (!expected) return false;
  auto actual = permanent_password::hash_password(password, preset_salt);
  const bool equal = sodium_memcmp(actual.data(), expected->data(), actual.size()) == 0;
  sodium_memzero(actual.data(), actual.size());
  return equal;
}

// A stored password that a salt change would invalidate, or that cannot be told
// apart from one.
bool looks_hashed(std::string_view password) {
  if (password.size() < 2) return false;
  if (permanent_password::decode_hash_storage(password)) return true;
  if (password.starts_with("01")) return true;
  if (password.starts_with("00")) {
    auto result = password_security::decrypt_str_or_original(password);
    wipe(result.value);
    return !result.decrypted && password_security::looks_encrypted(password);
  }
  return false;
}

// Whether `salt` may become the record's salt: a hashed password would no longer open.
bool salt_may_change(const Config& config, std::string_view salt) {
  if (salt == config.salt) return false;
  if (looks_hashed(config.password)) {
    if (!config.salt.empty()) {
      WLOG_ERROR("Refusing to set salt because permanent password is hashed");
      return false;
    }
    WLOG_WARN("Salt is empty but permanent password is hashed and salt is empty");
  }
  return true;
}

// Caller holds the CONFIG write lock. A failed store is logged there; memory keeps the salt.
void set_salt_locked(Config& held, std::string salt) {
  (void)detail::change_device_record(held, [&](Config& c) {
    if (!salt_may_change(c, salt)) return false;
    c.salt = salt;
    return true;
  });
}

// The new password storage and salt for the record as the file holds it; none
// when nothing is to change. Caller holds the CONFIG write lock.
using PasswordChange = std::function<std::optional<std::pair<std::string, std::string>>(const Config&)>;

// Stores the password and salt that `make` gives for the record as the file holds
// it; memory keeps the old ones when the store fails. Clears the trusted devices
// after a change. Caller holds the CONFIG write lock, and its unlock comes first.
Result<bool> replace_password_and_store(Config& held, const PasswordChange& make) {
  Config kept = held;
  auto changed = detail::change_device_record(held, [&](Config& c) {
    auto next = make(c);
    if (!next) return false;
    if (next->first == c.password && next->second == c.salt) return false;
    wipe(c.password);
    c.password = std::move(next->first);
    c.salt = std::move(next->second);
    return true;
  });
  if (!changed) {
    wipe(held.password);
    held.password = std::move(kept.password);
    held.salt = std::move(kept.salt);
    return std::unexpected(changed.error());
  }
  wipe(kept.password);
  return *changed;
}

}  // namespace

std::pair<std::string, std::string> preset_password_and_salt() {
  auto& fixed = FIXED_SETTINGS();
  std::shared_lock lock(fixed.mu);
  std::pair<std::string, std::string> result;
  if (auto it = fixed.map.find("password"); it != fixed.map.end()) result.first = it->second;
  if (auto it = fixed.map.find("salt"); it != fixed.map.end()) result.second = it->second;
  return result;
}

bool Config::set_permanent_password(std::string_view password) {
  if (is_disable_change_permanent_password()) return false;
  auto [preset, preset_salt] = preset_password_and_salt();
  const bool is_preset = matches_preset(password, preset, preset_salt);
  wipe(preset);

  bool failed = false;
  std::optional<Result<bool>> result;
  {
    auto& global = detail::CONFIG();
    std::unique_lock lock(global.mu);
    result = replace_password_and_store(
        global.value, [&](const Config& c) -> std::optional<std::pair<std::string, std::string>> {
          if (is_preset && c.password.empty()) return std::nullopt;
          std::string salt = c.salt;
          if (password.empty()) return std::pair{std::string(), salt};
          if (salt.empty()) salt = new_salt();
          auto made = permanent_password::make_storage(password, salt);
          if (!made) {
            WLOG_ERROR("Failed to compute permanent password storage; refusing update");
            failed = true;
            return std::nullopt;
          }
          return std::pair{std::move(*made), std::move(salt)};
        });
  }
  if (failed || !*result) return false;
  if (**result) Config::set_trusted_devices({});
  return true;
}

std::pair<std::string, std::string> Config::get_permanent_password_storage_and_salt() {
  auto& global = detail::CONFIG();
  std::shared_lock lock(global.mu);
  return {global.value.password, global.value.salt};
}

Result<bool> Config::set_permanent_password_storage_and_salt(std::string_view storage,
                                                             std::string_view salt) {
  if (!storage.empty()) {
    if (salt.empty()) return make_error("Refusing to persist permanent password storage without salt");
    if (!permanent_password::decode_hash_storage(storage)) {
      WLOG_ERROR("Rejecting non-current permanent password storage sync payload");
      return make_error("Invalid permanent password storage sync payload");
    }
  }
  Result<bool> result = false;
  {
    auto& global = detail::CONFIG();
    std::unique_lock lock(global.mu);
    result = replace_password_and_store(
        global.value, [&](const Config& c) -> std::optional<std::pair<std::string, std::string>> {
          if (!storage.empty()) return std::pair{std::string(storage), std::string(salt)};
          if (!c.password.empty()) return std::pair{std::string(), salt.empty() ? c.salt : std::string(salt)};
          if (salt.empty() || salt == c.salt) return std::nullopt;
          return std::pair{std::string(), std::string(salt)};
        });
  }
  if (result && *result) Config::set_trusted_devices({});
  return result;
}

bool Config::has_permanent_password() {
  auto [password, salt] = get_permanent_password_storage_and_salt();
  if (password.empty()) return has_preset_password();
  const bool valid = permanent_password::is_valid_storage(password, salt);
  wipe(password);
  return valid;
}

bool Config::has_preset_password() {
  auto [preset, preset_salt] = preset_password_and_salt();
  const bool usable = !preset.empty() && (preset_salt.empty() || preset_hash(preset).has_value());
  wipe(preset);
  return usable;
}

bool Config::is_permanent_password_preset() {
  bool stored;
  {
    auto& global = detail::CONFIG();
    std::shared_lock lock(global.mu);
    stored = !global.value.password.empty();
  }
  return !stored && has_preset_password();
}

std::string Config::permanent_password_material() {
  auto [password, salt] = get_permanent_password_storage_and_salt();
  if (!password.empty()) {
    const bool valid = permanent_password::is_valid_storage(password, salt);
    wipe(password);
    return valid ? get_salt() : std::string();
  }
  auto [preset, preset_salt] = preset_password_and_salt();
  const bool preset_is_hash = preset_hash(preset).has_value();
  wipe(preset);
  if (!preset_salt.empty()) return preset_is_hash ? preset_salt : std::string();
  return get_salt();
}

std::string Config::get_salt() {
  auto& global = detail::CONFIG();
  {
    std::shared_lock lock(global.mu);
    if (!global.value.salt.empty()) return global.value.salt;
  }
  // Made under the write lock so that concurrent first callers all get the salt
  // that ends up stored.
  std::unique_lock lock(global.mu);
  if (global.value.salt.empty()) {
    // A salt another process stored first is the one kept.
    (void)detail::change_device_record(global.value, [](Config& c) {
      if (!c.salt.empty()) return false;
      c.salt = new_salt();
      return true;
    });
  }
  return global.value.salt;
}

void Config::set_salt(std::string salt) {
  auto& global = detail::CONFIG();
  std::unique_lock lock(global.mu);
  set_salt_locked(global.value, std::move(salt));
}

}  // namespace wyq_common::config
