// The reader of "custom.txt" must never crash, must change nothing unless the
// file is signed with the verifying key, and must apply what a signed object holds.
// The first input byte chooses: odd signs the rest (so the JSON layer is reached),
// even writes the rest as the file's text.

#include <sodium.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/identity/custom_client.h"
#include "wyq_common/config/config.h"

namespace {

namespace cfg = wyq_common::config;

// One key pair and one scratch directory serve the whole process, because the entry point holds
// this as a static; the directory goes at exit. The process id in its name keeps parallel runs
// from overwriting each other's file.
struct Fixture {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  std::string pk_b64;
  std::string path;

  Fixture() {
    if (sodium_init() < 0) std::abort();
    // The fixed seed gives the same keys in each process, so a saved input signs to the same text
    // when replayed.
    unsigned char seed[crypto_sign_SEEDBYTES] = {7};
    crypto_sign_seed_keypair(pk, sk, seed);
    pk_b64 = b64(pk, sizeof pk);
    auto dir = std::filesystem::temp_directory_path() / ("custom_client_fuzz." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    path = (dir / "custom.txt").string();
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(path).parent_path(), ec);
  }

  static std::string b64(const unsigned char* data, size_t len) {
    std::string out(sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts the closing NUL, which must not end up in the text: a 32-byte key
    // needs 45 bytes, of which 44 are kept.
    out.resize(out.size() - 1);
    return out;
  }
};

cfg::SettingsMap* const kMaps[] = {
    &cfg::DEFAULT_DISPLAY_SETTINGS(), &cfg::OVERRIDE_DISPLAY_SETTINGS(), &cfg::DEFAULT_LOCAL_SETTINGS(),
    &cfg::OVERRIDE_LOCAL_SETTINGS(),  &cfg::DEFAULT_SETTINGS(),          &cfg::OVERRIDE_SETTINGS(),
    &cfg::BUILTIN_SETTINGS(),         &cfg::FIXED_SETTINGS(),
};

// Holds only if the maps were cleared and the name was set back before the read.
bool untouched() {
  for (auto* m : kMaps) {
    if (!m->copy().empty()) return false;
  }
  return cfg::get_app_name() == "Tarnovel";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fx;
  if (size == 0) return 0;
  const bool sign = data[0] & 1;
  const unsigned char* body = data + 1;
  const size_t body_len = size - 1;

  std::string text;
  if (sign) {
    // The signed form is the signature followed by the body, so a 3-byte body takes
    // crypto_sign_BYTES + 3.
    std::string sm(body_len + crypto_sign_BYTES, '\0');
    unsigned long long sm_len = 0;
    crypto_sign(reinterpret_cast<unsigned char*>(sm.data()), &sm_len, body, body_len, fx.sk);
    text = " " + Fixture::b64(reinterpret_cast<const unsigned char*>(sm.data()), sm_len) + "\n";
  } else {
    text.assign(reinterpret_cast<const char*>(body), body_len);
  }
  {
    // The inner scope closes the stream, so the text is on disk before the reader opens the file.
    std::ofstream out(fx.path, std::ios::binary | std::ios::trunc);
    out << text;
  }

  // Maps and name outlive a run; without this reset, settings from an earlier input would fail the
  // checks below.
  for (auto* m : kMaps) m->clear();
  cfg::set_app_name("Tarnovel");
  common::read_custom_client_config_from(fx.path, fx.pk_b64);

  if (!sign) {
    if (!untouched()) std::abort();
    return 0;
  }
  // With exceptions off, broken JSON yields a discarded value, which is no object and so takes the
  // same branch as a signed array or number.
  auto j = nlohmann::json::parse(body, body + body_len, nullptr, false);
  if (!j.is_object()) {
    if (!untouched()) std::abort();
    return 0;
  }
  // A name that is not a string counts as absent: {"app-name": 5} must leave "Tarnovel".
  auto name = j.find("app-name");
  const std::string expected_name =
      name != j.end() && name->is_string() ? name->get<std::string>() : std::string("Tarnovel");
  if (cfg::get_app_name() != expected_name) std::abort();
  for (const auto& [key, value] : j.items()) {
    // The name was checked above and the two groups are not compared here. Any other string must
    // land in the fixed settings: {"x": "1"} requires "1" under "x".
    if (key == "app-name" || key == "default-settings" || key == "override-settings") continue;
    if (value.is_string() && cfg::FIXED_SETTINGS().get(key) != value.get<std::string>()) std::abort();
  }
  return 0;
}
