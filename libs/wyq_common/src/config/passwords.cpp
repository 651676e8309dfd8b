// Permanent password and salt of the device record, and the preset password of
// the build's fixed settings.

#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include <sodium.h>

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

// Caller holds the CONFIG write lock.
void set_salt_locked(Config& config, std::string salt) {
  if (salt == config.salt) return;
  if (looks_hashed(config.password)) {
    if (!config.salt.empty()) {
      WLOG_ERROR("Refusing to set salt because permanent password is hashed");
      return;
    }
    WLOG_WARN("Salt is empty but permanent password is hashed and salt is empty");
  }
  config.salt = std::move(salt);
  (void)Config::store(config);  // a failed store is logged there; memory keeps the salt
}

// Stores `config` with the new password and salt, or puts the old ones back when the
// store fails. On success the old password copy is wiped.
Result<void> replace_password_and_store(Config& config, std::string password, std::string salt) {
  std::swap(config.password, password);
  std::swap(config.salt, salt);
  auto stored = Config::store(config);
  if (!stored) {
    std::swap(config.password, password);
    std::swap(config.salt, salt);
  }
  wipe(password);
  if (!stored) return std::unexpected(stored.error());
  Config::set_trusted_devices({});
  return {};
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

  auto& global = detail::CONFIG();
  std::unique_lock lock(global.mu);
  Config& config = global.value;
  if (is_preset && config.password.empty()) return true;

  std::string salt = config.salt;
  std::string storage;
  if (!password.empty()) {
    if (salt.empty()) salt = new_salt();
    auto made = permanent_password::make_storage(password, salt);
    if (!made) {
      WLOG_ERROR("Failed to compute permanent password storage; refusing update");
      return false;
    }
    storage = std::move(*made);
  }
  if (storage == config.password) return true;
  return replace_password_and_store(config, std::move(storage), std::move(salt)).has_value();
}

std::pair<std::string, std::string> Config::get_permanent_password_storage_and_salt() {
  auto& global = detail::CONFIG();
  std::shared_lock lock(global.mu);
  return {global.value.password, global.value.salt};
}

Result<bool> Config::set_permanent_password_storage_and_salt(std::string_view storage,
                                                             std::string_view salt) {
  auto& global = detail::CONFIG();
  std::unique_lock lock(global.mu);
  Config& config = global.value;

  std::string new_password = config.password;
  std::string new_salt_value = config.salt;
  if (!storage.empty()) {
    if (salt.empty()) return make_error("Refusing to persist permanent password storage without salt");
    if (!permanent_password::decode_hash_storage(storage)) {
      WLOG_ERROR("Rejecting non-current permanent password storage sync payload");
      return make_error("Invalid permanent password storage sync payload");
    }
    if (storage == config.password && salt == config.salt) return false;
    new_password = std::string(storage);
    new_salt_value = std::string(salt);
  } else if (!config.password.empty()) {
    new_password.clear();
    if (!salt.empty()) new_salt_value = std::string(salt);
  } else {
    if (salt.empty() || salt == config.salt) return false;
    new_salt_value = std::string(salt);
  }

  auto replaced = replace_password_and_store(config, std::move(new_password), std::move(new_salt_value));
  if (!replaced) return std::unexpected(replaced.error());
  return true;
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
  if (global.value.salt.empty()) set_salt_locked(global.value, new_salt());
  return global.value.salt;
}

void Config::set_salt(std::string salt) {
  auto& global = detail::CONFIG();
  std::unique_lock lock(global.mu);
  set_salt_locked(global.value, std::move(salt));
}

}  // namespace wyq_common::config
