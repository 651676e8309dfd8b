// The permanent-password storage form: a salted SHA-256 hash, written as the
// hash text "00" + Base64(hash), sealed with the device key and prefixed "01".

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <sodium.h>

#include "wyq_common/config/config.h"
#include "text/utf8.h"
#include "wyq_common/error.h"
#include "wyq_common/log.h"
#include "wyq_common/config/password_security.h"

namespace wyq_common::config::permanent_password {
namespace {

constexpr std::string_view kLogTarget = "wyq_common::config::permanent_password";

std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

void wipe(std::string& text) {
  if (!text.empty()) sodium_memzero(text.data(), text.size());
}

void wipe(std::vector<uint8_t>& bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

// The 32 bytes of a hash text "00" + Base64(32 bytes).
std::optional<std::array<uint8_t, 32>> decode_hash_text(std::string_view text) {
  if (text.size() < 2 || !text.starts_with("00")) return std::nullopt;
  auto bytes = wyq_common::base64_decode(text.substr(2));
  if (!bytes || bytes->size() != 32) {
    if (bytes) wipe(*bytes);
    return std::nullopt;
  }
  std::array<uint8_t, 32> hash{};
  std::copy(bytes->begin(), bytes->end(), hash.begin());
  wipe(*bytes);
  return hash;
}

}  // namespace

std::array<uint8_t, 32> hash_password(std::string_view password, std::string_view salt) {
  std::array<uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // SHA-256 of in-memory data fails only when OpenSSL cannot allocate; abort beats a
  // predictable digest standing in for a password.
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, password.data(), password.size()) != 1 ||
      EVP_DigestUpdate(ctx, salt.data(), salt.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, digest.data(), &length) != 1 || length != digest.size()) {
    EVP_MD_CTX_free(ctx);
    std::abort();
  }
  EVP_MD_CTX_free(ctx);
  return digest;
}

std::pair<std::string, bool> decrypt_storage(std::string_view storage) {
  if (storage.size() >= 3 && storage.starts_with("01")) {
    if (auto blob = wyq_common::base64_decode(storage.substr(2))) {
      auto plain = symmetric_crypt(*blob, false);
      if (plain) {
        std::string text = text::utf8_lossy(
            std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
        wipe(*plain);
        return {std::move(text), true};
      }
    }
  }
  return {std::string(storage), false};
}

std::optional<std::array<uint8_t, 32>> decode_hash_storage(std::string_view storage) {
  if (storage.size() < 2 || !storage.starts_with("01")) return std::nullopt;
  auto [plain, decrypted] = decrypt_storage(storage);
  std::optional<std::array<uint8_t, 32>> hash;
  if (decrypted) hash = decode_hash_text(plain);
  wipe(plain);
  return hash;
}

bool is_valid_storage(std::string_view storage, std::string_view salt) {
  if (storage.empty()) return false;
  if (storage.size() > 1 && storage.starts_with("01")) {
    auto [plain, decrypted] = decrypt_storage(storage);
    const bool is_hash = decrypted && decode_hash_text(plain).has_value();
    wipe(plain);
    if (is_hash) return !salt.empty();
    if (decrypted) {
      WLOG_ERROR("Permanent password storage looks current but cannot be decoded as a hash");
      return false;
    }
  }
  auto result = password_security::decrypt_str_or_original(storage);
  wipe(result.value);
  if (storage.size() > 1 && storage.starts_with("00") && !result.decrypted &&
      !result.should_store) {
    WLOG_ERROR("Permanent password storage looks encrypted but cannot be decrypted");
    return false;
  }
  return true;
}

Result<std::string> make_storage(std::string_view password, std::string_view salt) {
  auto hash = hash_password(password, salt);
  std::string hash_text = "00" + wyq_common::base64_encode(hash);
  sodium_memzero(hash.data(), hash.size());
  if (hash_text.size() > password_security::kSecretMaxLen) {
    wipe(hash_text);
    return make_error("Permanent password hash text is too long");
  }
  auto sealed = symmetric_crypt(as_bytes(hash_text), true);
  wipe(hash_text);
  if (!sealed) return std::unexpected(sealed.error());
  return "01" + wyq_common::base64_encode(*sealed);
}

}  // namespace wyq_common::config::permanent_password

namespace wyq_common::config {

Result<void> Config::validate_permanent_password_storage(Config& config) {
  std::string& password = config.password;
  if (password.size() <= 1) return {};

  if (password.starts_with("00")) {
    auto result = password_security::decrypt_str_or_original(password);
    if (result.decrypted) {
      std::swap(password, result.value);
      if (!result.value.empty()) sodium_memzero(result.value.data(), result.value.size());
      return {};
    }
    if (password_security::looks_encrypted(password)) {
      return make_error("Invalid permanent password encrypted hash storage");
    }
    return {};
  }

  auto [plain, decrypted] = permanent_password::decrypt_storage(password);
  if (!decrypted) return {};
  const bool is_hash = permanent_password::decode_hash_text(plain).has_value();
  if (!plain.empty()) sodium_memzero(plain.data(), plain.size());
  if (config.salt.empty()) return make_error("Permanent password hash storage requires a non-empty salt");
  if (!is_hash) return make_error("Invalid permanent password encrypted hash storage");
  return {};
}

}  // namespace wyq_common::config
