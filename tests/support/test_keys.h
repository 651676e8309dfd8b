#pragma once

// The test build's signing key pairs, as test_keygen wrote them, and the
// helpers that sign fixtures with them.

#include <sodium.h>

#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace test {

struct SigningKey {
  std::string public_b64;
  std::string secret;  // raw bytes; empty when the file could not be read
};

// `kind` is "custom_client" or "server_settings".
inline SigningKey load_signing_key(std::string_view kind) {
  std::ifstream in(PT_TEST_KEYS_JSON);
  auto j = nlohmann::json::parse(in);
  SigningKey key;
  key.public_b64 = j[std::string(kind)]["public"].get<std::string>();
  auto secret_b64 = j[std::string(kind)]["secret"].get<std::string>();
  key.secret.resize(crypto_sign_SECRETKEYBYTES);
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(key.secret.data()), key.secret.size(), secret_b64.data(),
                        secret_b64.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != crypto_sign_SECRETKEYBYTES) {
    key.secret.clear();
  }
  return key;
}

// The combined form: signature, then the message.
inline std::string sign(std::string_view message, const std::string& secret) {
  std::string out(message.size() + crypto_sign_BYTES, '\0');
  unsigned long long len = 0;
  crypto_sign(reinterpret_cast<unsigned char*>(out.data()), &len,
              reinterpret_cast<const unsigned char*>(message.data()), message.size(),
              reinterpret_cast<const unsigned char*>(secret.data()));
  out.resize(len);
  return out;
}

inline std::string base64(std::string_view bytes, int variant = sodium_base64_VARIANT_ORIGINAL) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  out.resize(out.size() - 1);
  return out;
}

}  // namespace test
