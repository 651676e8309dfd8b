#include <sodium.h>

#include <gtest/gtest.h>

#include "config/internal.h"
#include "temp_home.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/uuid.h"
#include "wyq_common/log.h"
#include "wyq_common/config/password_security.h"

namespace {

using namespace wyq_common;
namespace ps = wyq_common::password_security;

std::array<uint8_t, 32> key_from(const std::vector<uint8_t>& material) {
  std::array<uint8_t, 32> key{};
  std::copy_n(material.begin(), std::min<size_t>(material.size(), 32), key.begin());
  return key;
}

// The older blob form: secretbox output alone, sealed with an all-zero nonce.
std::vector<uint8_t> seal_older(std::span<const uint8_t> plain, const std::array<uint8_t, 32>& key) {
  std::vector<uint8_t> out(plain.size() + crypto_secretbox_MACBYTES);
  std::array<uint8_t, crypto_secretbox_NONCEBYTES> zero{};
  crypto_secretbox_easy(out.data(), plain.data(), plain.size(), zero.data(), key.data());
  return out;
}

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

using Secrets = test::TempHome;

TEST_F(Secrets, SealingDrawsANewNonceEachTime) {
  auto a = ps::encrypt_str_or_original("secret", ps::kSecretMaxLen);
  auto b = ps::encrypt_str_or_original("secret", ps::kSecretMaxLen);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 66u);  // "00" + Base64 of 6 + 41 bytes
  for (const auto& t : {*a, *b}) {
    auto d = ps::decrypt_str_or_original(t);
    EXPECT_EQ(d.value, "secret");
    EXPECT_TRUE(d.decrypted);
    EXPECT_FALSE(d.should_store);
  }
}

TEST_F(Secrets, PlainAndForeignTexts) {
  std::string foreign = "00" + wyq_common::base64_encode(std::vector<uint8_t>(40, 7));
  struct Case {
    std::string text;
    bool should_store;
  } cases[] = {
      {"", false},
      {"a", true},
      {"00", true},
      {"00!!!!", true},                                           // not Base64
      {"00" + wyq_common::base64_encode(std::vector<uint8_t>(15, 1)), true},  // too short to be sealed
      {"00" + wyq_common::base64_encode(std::vector<uint8_t>(16, 1)).substr(0, 20), true},  // missing padding
      {foreign, false},                                            // sealed on another device
  };
  for (const auto& c : cases) {
    auto d = ps::decrypt_str_or_original(c.text);
    EXPECT_EQ(d.value, c.text);
    EXPECT_FALSE(d.decrypted) << c.text;
    EXPECT_EQ(d.should_store, c.should_store) << c.text;
  }
}

TEST_F(Secrets, LimitsAndDuplicateSealing) {
  EXPECT_EQ(ps::encrypt_str_or_original("", 128).value(), "");
  // Counted in characters, not bytes.
  std::string umlauts;
  for (int i = 0; i < 128; ++i) umlauts += "\xC3\xA4";
  EXPECT_TRUE(ps::encrypt_str_or_original(umlauts, 128));
  EXPECT_FALSE(ps::encrypt_str_or_original(umlauts + "x", 128));
  EXPECT_FALSE(ps::encrypt_vec_or_original(std::vector<uint8_t>(129, 1), 128));

  log::Capture cap;
  std::string sealed = ps::encrypt_str_or_original("x", 128).value();
  EXPECT_EQ(ps::encrypt_str_or_original(sealed, 128).value(), sealed);
  EXPECT_EQ(cap.count("Duplicate encryption!"), 1u);
  EXPECT_EQ(cap.records().at(0).target, "wyq_common::password_security");
}

TEST_F(Secrets, ByteTwinsKeepBytes) {
  std::vector<uint8_t> raw = {0xff, 0x00, 0x80};
  auto sealed = ps::encrypt_vec_or_original(raw, 128);
  ASSERT_TRUE(sealed);
  auto d = ps::decrypt_vec_or_original(*sealed);
  EXPECT_TRUE(d.decrypted);
  EXPECT_EQ(d.value, raw);
  // The text twin replaces invalid UTF-8.
  std::string as_text(sealed->begin(), sealed->end());
  EXPECT_EQ(ps::decrypt_str_or_original(as_text).value, std::string("\xEF\xBF\xBD\0\xEF\xBF\xBD", 7));
}

TEST_F(Secrets, OlderBlobFormsStillOpen) {
  auto device_key = key_from(get_uuid());
  // An older-form blob whose first byte happens to be the version byte.
  std::vector<uint8_t> blob;
  std::string plain;
  for (int i = 0; i < 10000; ++i) {
    plain = fmt::format("password-{:032}", i);
    blob = seal_older(bytes(plain), device_key);
    if (blob[0] == 0x01) break;
  }
  ASSERT_EQ(blob[0], 0x01);
  ASSERT_GE(blob.size(), 41u);
  auto opened = config::symmetric_crypt(blob, false);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), plain);

  // Sealed while the public key served as the UUID.
  auto pair = config::Config::get_key_pair();
  auto older = seal_older(bytes("from-before"), key_from(pair.public_key));
  auto d = ps::decrypt_str_or_original("00" + wyq_common::base64_encode(older));
  EXPECT_TRUE(d.decrypted);
  EXPECT_EQ(d.value, "from-before");
}

TEST_F(Secrets, DamagedBlobDoesNotOpen) {
  std::string sealed = ps::encrypt_str_or_original("secret", 128).value();
  auto blob = wyq_common::base64_decode(sealed.substr(2)).value();
  blob.back() ^= 1;
  EXPECT_FALSE(config::symmetric_crypt(blob, false));
  EXPECT_FALSE(config::symmetric_crypt(std::vector<uint8_t>(15, 0), false));
}

}  // namespace
