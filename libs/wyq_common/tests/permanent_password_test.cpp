#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <openssl/sha.h>
#include <sodium.h>

#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyq_common/config/password_security.h"

namespace {

using wyq_common::config::Config;
namespace pp = wyq_common::config::permanent_password;
namespace ps = wyq_common::password_security;

constexpr std::string_view kLooksCurrent =
    "Permanent password storage looks current but cannot be decoded as a hash";
constexpr std::string_view kLooksEncrypted =
    "Permanent password storage looks encrypted but cannot be decrypted";

class PermanentPasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "pp-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    home_ = templ;
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  std::filesystem::path home_;
};

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::array<uint8_t, 32> reference_sha256(const std::string& data) {
  std::array<uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

std::string random_base64(size_t n) {
  std::vector<uint8_t> bytes(n);
  randombytes_buf(bytes.data(), bytes.size());
  return wyq_common::base64_encode(bytes);
}

// "01" + Base64 of a blob sealed on this device around `inner`.
std::string sealed_storage(std::string_view inner) {
  auto blob = wyq_common::config::symmetric_crypt(bytes_of(inner), true);
  EXPECT_TRUE(blob.has_value());
  return "01" + wyq_common::base64_encode(*blob);
}

TEST_F(PermanentPasswordTest, HashIsSha256OfPasswordThenSalt) {
  // SHA-256("abc") from FIPS 180-4: the split between password and salt must not matter.
  const std::array<uint8_t, 32> abc = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                       0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                       0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  EXPECT_EQ(pp::hash_password("ab", "c"), abc);
  EXPECT_EQ(pp::hash_password("", "abc"), abc);
  EXPECT_EQ(pp::hash_password("pässwörd", "salt"), reference_sha256("pässwördsalt"));
}

TEST_F(PermanentPasswordTest, StorageHas118CharactersAndDecodesToTheHash) {
  auto first = pp::make_storage("secret", "saltsaltsaltsaltsaltsaltsaltsalt");
  auto second = pp::make_storage("secret", "saltsaltsaltsaltsaltsaltsaltsalt");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 118u);
  EXPECT_TRUE(first->starts_with("01"));
  EXPECT_NE(*first, *second) << "every sealing draws a new nonce";

  const auto expected = reference_sha256("secretsaltsaltsaltsaltsaltsaltsaltsalt");
  EXPECT_EQ(pp::decode_hash_storage(*first), expected);
  EXPECT_EQ(pp::decode_hash_storage(*second), expected);

  auto [inner, decrypted] = pp::decrypt_storage(*first);
  EXPECT_TRUE(decrypted);
  EXPECT_EQ(inner, "00" + wyq_common::base64_encode(expected));
  EXPECT_EQ(inner.size(), 46u);
}

TEST_F(PermanentPasswordTest, DecryptStorageLeavesOtherTextsUnchanged) {
  for (std::string text : {std::string(), std::string("01"), std::string("01!!!!"),
                           std::string("plain"), "01" + random_base64(87)}) {
    auto [out, decrypted] = pp::decrypt_storage(text);
    EXPECT_FALSE(decrypted) << text;
    EXPECT_EQ(out, text);
  }
}

TEST_F(PermanentPasswordTest, DecryptStorageReplacesInvalidUtf8) {
  auto [out, decrypted] = pp::decrypt_storage(sealed_storage("a\xff" "b\xe2\x82"));
  EXPECT_TRUE(decrypted);
  EXPECT_EQ(out, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST_F(PermanentPasswordTest, DecodeHashStorageNeedsExactlyThirtyTwoBytes) {
  std::vector<uint8_t> short_hash(31, 7), long_hash(33, 7);
  EXPECT_FALSE(pp::decode_hash_storage(sealed_storage("00" + wyq_common::base64_encode(short_hash))));
  EXPECT_FALSE(pp::decode_hash_storage(sealed_storage("00" + wyq_common::base64_encode(long_hash))));
  EXPECT_FALSE(pp::decode_hash_storage(sealed_storage("11" + random_base64(32))));
  EXPECT_FALSE(pp::decode_hash_storage("00" + random_base64(32)));  // hash text not sealed
  EXPECT_FALSE(pp::decode_hash_storage("01" + random_base64(87)));  // sealed elsewhere
  EXPECT_FALSE(pp::decode_hash_storage(""));
}

TEST_F(PermanentPasswordTest, ValidStorageTable) {
  auto storage = pp::make_storage("secret", "salt");
  ASSERT_TRUE(storage);
  auto sealed_plain = ps::encrypt_str_or_original("legacy", ps::kSecretMaxLen);
  ASSERT_TRUE(sealed_plain);

  struct Case {
    std::string name;
    std::string storage;
    std::string salt;
    bool valid;
    std::string_view log;  // error record expected, empty for none
  };
  const std::vector<Case> cases = {
      {"hashed with salt", *storage, "salt", true, {}},
      {"hashed without salt", *storage, "", false, {}},
      {"current form around a non-hash", sealed_storage("hello"), "salt", false, kLooksCurrent},
      {"sealed elsewhere counts as plain", "01" + random_base64(87), "", true, {}},
      {"plain starting with 01", "01abcdef", "", true, {}},
      {"plain", "hunter2", "", true, {}},
      {"single byte", "0", "", true, {}},
      {"00 text that opens", *sealed_plain, "", true, {}},
      {"00 text sealed elsewhere", "00" + random_base64(40), "", false, kLooksEncrypted},
      {"00 text too short to be sealed", "00" + random_base64(8), "", true, {}},
      {"00 text not base64", "00not base64!", "", true, {}},
  };
  for (const auto& c : cases) {
    wyq_common::log::Capture cap;
    EXPECT_EQ(pp::is_valid_storage(c.storage, c.salt), c.valid) << c.name;
    EXPECT_EQ(cap.count(kLooksCurrent), c.log == kLooksCurrent ? 1u : 0u) << c.name;
    EXPECT_EQ(cap.count(kLooksEncrypted), c.log == kLooksEncrypted ? 1u : 0u) << c.name;
  }
}

TEST_F(PermanentPasswordTest, ValidateTable) {
  auto storage = pp::make_storage("secret", "salt");
  ASSERT_TRUE(storage);
  auto sealed_plain = ps::encrypt_str_or_original("legacy", ps::kSecretMaxLen);
  ASSERT_TRUE(sealed_plain);
  std::vector<uint8_t> short_hash(16, 1);

  struct Case {
    std::string name;
    std::string password;
    std::string salt;
    std::string error;           // empty: accepted
    std::string password_after;  // when accepted
  };
  const std::string foreign_00 = "00" + random_base64(40);
  const std::string foreign_01 = "01" + random_base64(87);
  const std::vector<Case> cases = {
      {"empty", "", "", "", ""},
      {"single byte", "0", "", "", "0"},
      {"sealed plain password is opened", *sealed_plain, "", "", "legacy"},
      {"00 text sealed elsewhere", foreign_00, "s", "Invalid permanent password encrypted hash storage", ""},
      {"00 plain password", "00zz", "", "", "00zz"},
      {"plain password", "hunter2", "", "", "hunter2"},
      {"01 sealed elsewhere is plain", foreign_01, "", "", foreign_01},
      {"hashed with salt", *storage, "salt", "", *storage},
      {"hashed without salt", *storage, "",
       "Permanent password hash storage requires a non-empty salt", ""},
      {"current form around a non-hash", sealed_storage("hello"), "salt",
       "Invalid permanent password encrypted hash storage", ""},
      {"current form around a short hash", sealed_storage("00" + wyq_common::base64_encode(short_hash)), "salt",
       "Invalid permanent password encrypted hash storage", ""},
  };
  for (const auto& c : cases) {
    Config config;
    config.password = c.password;
    config.salt = c.salt;
    auto result = Config::validate_permanent_password_storage(config);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().what();
      EXPECT_EQ(config.password, c.password_after) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().what(), c.error) << c.name;
    }
    EXPECT_EQ(config.salt, c.salt) << c.name;
  }
}

}  // namespace
