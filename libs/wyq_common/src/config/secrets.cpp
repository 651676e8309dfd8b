// Stored secrets: the device key, sealing and opening, and the "00" text form.

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "config/internal.h"
#include "text/utf8.h"
#include "wyq_common/config/password_security.h"
#include "wyq_common/config/uuid.h"
#include "wyq_common/error.h"
#include "wyq_common/log.h"

namespace wyq_common::config {
namespace {

constexpr size_t kKeyLen = crypto_secretbox_KEYBYTES;
constexpr size_t kNonceLen = crypto_secretbox_NONCEBYTES;
constexpr size_t kMacLen = crypto_secretbox_MACBYTES;
constexpr uint8_t kBlobVersion = 0x01;

// The key bytes are wiped when the call that built them ends.
struct SecretKey {
  std::array<uint8_t, kKeyLen> bytes{};
  explicit SecretKey(std::span<const uint8_t> material) {
    std::copy_n(material.begin(), std::min(material.size(), kKeyLen), bytes.begin());
  }
  ~SecretKey() { sodium_memzero(bytes.data(), bytes.size()); }
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
};

std::optional<std::vector<uint8_t>> open_with(const SecretKey& key, std::span<const uint8_t> blob) {
  if (blob.size() >= 1 + kNonceLen + kMacLen && blob[0] == kBlobVersion) {
    auto nonce = blob.subspan(1, kNonceLen);
    auto boxed = blob.subspan(1 + kNonceLen);
    std::vector<uint8_t> out(boxed.size() - kMacLen);
    if (crypto_secretbox_open_easy(out.data(), boxed.data(), boxed.size(), nonce.data(), key.bytes.data()) == 0) {
      return out;
    }
  }
  if (blob.size() >= kMacLen) {
    std::array<uint8_t, kNonceLen> zero{};
    std::vector<uint8_t> out(blob.size() - kMacLen);
    if (crypto_secretbox_open_easy(out.data(), blob.data(), blob.size(), zero.data(), key.bytes.data()) == 0) {
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace

namespace detail {
void ensure_sodium() {
  static const int rc = sodium_init();
  (void)rc;
}
}  // namespace detail

Result<std::vector<uint8_t>> symmetric_crypt(std::span<const uint8_t> data, bool encrypt) {
  detail::ensure_sodium();
  std::vector<uint8_t> uuid = get_uuid();
  SecretKey key(uuid);
  if (encrypt) {
    std::vector<uint8_t> out(1 + kNonceLen + kMacLen + data.size());
    out[0] = kBlobVersion;
    randombytes_buf(out.data() + 1, kNonceLen);
    crypto_secretbox_easy(out.data() + 1 + kNonceLen, data.data(), data.size(), out.data() + 1, key.bytes.data());
    return out;
  }
  if (auto plain = open_with(key, data)) return std::move(*plain);

  // Secrets sealed while the public key stood in for a missing machine identifier.
  std::vector<uint8_t> public_key;
  {
    auto& cache = detail::KEY_PAIR();
    std::lock_guard lock(cache.mu);
    if (!cache.pair) {
      Config file = Config::load();
      if (!file.key_pair.secret_key.empty()) cache.pair = file.key_pair;
    }
    if (!cache.pair) return make_error("Failed to decrypt");
    public_key = cache.pair->public_key;
  }
  if (public_key == uuid) return make_error("Failed to decrypt");
  SecretKey older(public_key);
  if (auto plain = open_with(older, data)) return std::move(*plain);
  return make_error("Failed to decrypt");
}

}  // namespace wyq_common::config

namespace wyq_common::password_security {
namespace {

constexpr std::string_view kLogTarget = "wyq_common::password_security";

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The blob of a "00" text, when the rest is Base64.
std::optional<std::vector<uint8_t>> sealed_blob(std::string_view text) {
  if (text.size() < 3 || !text.starts_with("00")) return std::nullopt;
  return base64_decode(text.substr(2));
}

}  // namespace

bool looks_encrypted(std::string_view value) {
  auto blob = sealed_blob(value);
  return blob && blob->size() >= crypto_secretbox_MACBYTES;
}

Result<std::string> encrypt_str_or_original(std::string_view text, size_t max_len) {
  if (looks_encrypted(text)) {
    WLOG_ERROR("Duplicate encryption!");
    return std::string(text);
  }
  // Refused rather than stored as empty: the caller keeps the old stored value.
  if (text::utf8_char_count(text) > max_len) {
    return make_error(
        fmt::format("Secret is too long to store: {} characters, at most {}", text::utf8_char_count(text), max_len));
  }
  if (text.empty()) return std::string();
  auto blob = config::symmetric_crypt(bytes_of(text), true);
  if (!blob) return std::unexpected(blob.error());
  return "00" + base64_encode(*blob);
}

Result<std::vector<uint8_t>> encrypt_vec_or_original(std::span<const uint8_t> bytes, size_t max_len) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (looks_encrypted(text)) {
    WLOG_ERROR("Duplicate encryption!");
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  }
  if (bytes.size() > max_len) {
    return make_error(fmt::format("Secret is too long to store: {} bytes, at most {}", bytes.size(), max_len));
  }
  if (bytes.empty()) return std::vector<uint8_t>();
  auto blob = config::symmetric_crypt(bytes, true);
  if (!blob) return std::unexpected(blob.error());
  std::string out = "00" + base64_encode(*blob);
  return std::vector<uint8_t>(out.begin(), out.end());
}

Decrypted<std::string> decrypt_str_or_original(std::string_view text) {
  if (text.empty()) return {std::string(), false, false};
  if (auto blob = sealed_blob(text)) {
    if (auto plain = config::symmetric_crypt(*blob, false)) {
      std::string_view raw(reinterpret_cast<const char*>(plain->data()), plain->size());
      std::string value = text::utf8_lossy(raw);
      sodium_memzero(plain->data(), plain->size());
      return {std::move(value), true, false};
    }
  }
  return {std::string(text), false, !looks_encrypted(text)};
}

Decrypted<std::vector<uint8_t>> decrypt_vec_or_original(std::span<const uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (bytes.empty()) return {{}, false, false};
  if (auto blob = sealed_blob(text)) {
    if (auto plain = config::symmetric_crypt(*blob, false)) return {std::move(*plain), true, false};
  }
  return {std::vector<uint8_t>(bytes.begin(), bytes.end()), false, !looks_encrypted(text)};
}

}  // namespace wyq_common::password_security
