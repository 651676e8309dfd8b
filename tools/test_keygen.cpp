// Makes the signing key pairs of a test build: a header with the public keys
// for the test executable, and a JSON file with both halves for the tests.

#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

std::string b64(const unsigned char* data, size_t len) {
  std::string out(sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || sodium_init() < 0) {
    std::fprintf(stderr, "usage: test_keygen HEADER JSON\n");
    return 2;
  }
  unsigned char cpk[crypto_sign_PUBLICKEYBYTES], csk[crypto_sign_SECRETKEYBYTES];
  unsigned char spk[crypto_sign_PUBLICKEYBYTES], ssk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(cpk, csk);
  crypto_sign_keypair(spk, ssk);
  std::ofstream h(argv[1]);
  h << "#define PT_CUSTOM_CLIENT_PUBLIC_KEY \"" << b64(cpk, sizeof cpk) << "\"\n";
  h << "#define PT_SERVER_SETTINGS_PUBLIC_KEY \"" << b64(spk, sizeof spk) << "\"\n";
  std::ofstream j(argv[2]);
  j << "{\"custom_client\": {\"public\": \"" << b64(cpk, sizeof cpk) << "\", \"secret\": \""
    << b64(csk, sizeof csk) << "\"},\n \"server_settings\": {\"public\": \"" << b64(spk, sizeof spk)
    << "\", \"secret\": \"" << b64(ssk, sizeof ssk) << "\"}}\n";
  return h && j ? 0 : 1;
}
