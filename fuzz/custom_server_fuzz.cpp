// The server settings string reader must never crash, and no input may pass
// as signed under a key whose secret half nobody holds: with that key it reads
// exactly what it reads with no key at all.

#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "custom_server.h"

namespace {

std::string unknown_signer_key() {
  if (sodium_init() < 0) std::abort();
  unsigned char seed[crypto_sign_SEEDBYTES];
  for (size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<unsigned char>(0xA5 ^ i);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed);
  char b64[sodium_base64_ENCODED_LEN(crypto_sign_PUBLICKEYBYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, pk, sizeof pk, sodium_base64_VARIANT_ORIGINAL);
  return b64;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string key = unknown_signer_key();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)custom_server::parse_custom_server(text);
  auto without = custom_server::parse_custom_server_with_key(text, "");
  (void)custom_server::decode_server_piece(text, "");
  auto with = custom_server::parse_custom_server_with_key(text, key);
  if (with && (!without || *with != *without)) std::abort();
  return 0;
}
