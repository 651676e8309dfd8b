#pragma once

// Stored secrets: "00" + Base64 of a blob sealed with the device key; the
// permanent-password storage form; the temporary password.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wyq_common/base64.h"
#include "wyq_common/error.h"

namespace wyq_common::config {

// Seals (encrypt) or opens data with the device key.
Result<std::vector<uint8_t>> symmetric_crypt(std::span<const uint8_t> data, bool encrypt);

namespace permanent_password {
std::array<uint8_t, 32> hash_password(std::string_view password, std::string_view salt);
// The outer "01" layer: (plain text, decrypted).
std::pair<std::string, bool> decrypt_storage(std::string_view storage);
std::optional<std::array<uint8_t, 32>> decode_hash_storage(std::string_view storage);
bool is_valid_storage(std::string_view storage, std::string_view salt);
// "01" + Base64 of the sealed hash text of (password, salt).
Result<std::string> make_storage(std::string_view password, std::string_view salt);
}  // namespace permanent_password

}  // namespace wyq_common::config

namespace wyq_common::password_security {

inline constexpr size_t kSecretMaxLen = 128;
inline constexpr size_t kTrustedDevicesMaxLen = 1024 * 1024;

template <typename T>
struct Decrypted {
  T value;
  bool decrypted = false;
  bool should_store = false;
};

// "00" + Base64 of at least 16 bytes.
bool looks_encrypted(std::string_view value);

// The stored-secret text of `text`. A text that already looks encrypted comes back
// unchanged; a text longer than `max_len` characters is refused.
Result<std::string> encrypt_str_or_original(std::string_view text, size_t max_len);
Result<std::vector<uint8_t>> encrypt_vec_or_original(std::span<const uint8_t> bytes, size_t max_len);
Decrypted<std::string> decrypt_str_or_original(std::string_view text);
Decrypted<std::vector<uint8_t>> decrypt_vec_or_original(std::span<const uint8_t> bytes);

// Base64 with the standard alphabet and padding; decoding is strict.

// Alphabets of salts, challenges and temporary passwords.
inline constexpr std::array<char, 32> kChars32 = {
    '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h',
    'i', 'j', 'k', 'm', 'n', 'p', 'q', 'r', 's', 't', 'u', 'v', 'w', 'x', 'y', 'z'};
inline constexpr std::array<char, 10> kDigits = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};

std::string generate_temporary_password();
void update_temporary_password();
std::string temporary_password();
bool has_valid_password();

}  // namespace wyq_common::password_security
