#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/sha.h>
#include <sodium.h>

#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyq_common/config/password_security.h"

namespace {

using wyq_common::config::Config;
using wyq_common::config::TrustedDevice;
namespace pp = wyq_common::config::permanent_password;
namespace ps = wyq_common::password_security;

class PasswordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "pw-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    home_ = templ;
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    wyq_common::config::FIXED_SETTINGS().clear();
    wyq_common::config::BUILTIN_SETTINGS().clear();
    wyq_common::config::OVERRIDE_SETTINGS().clear();
    std::filesystem::remove_all(home_);
  }

  // Puts password and salt into CONFIG without going through the setters.
  // The record holds them, in memory and in its file: a change starts from the file.
  static void put(std::string password, std::string salt) {
    auto& global = wyq_common::config::detail::CONFIG();
    std::unique_lock lock(global.mu);
    global.value.password = std::move(password);
    global.value.salt = std::move(salt);
    (void)Config::store(global.value);
  }

  static void add_trusted() {
    TrustedDevice device;
    device.hwid = {1, 2, 3};
    // Trusted now: an older time would have expired and be dropped on store.
    device.time = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    device.id = "123456789";
    Config::add_trusted_device(device);
    ASSERT_EQ(Config::get_trusted_devices().size(), 1u);
  }

  std::filesystem::path home_;
};

std::array<uint8_t, 32> reference_sha256(const std::string& data) {
  std::array<uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

bool all_in(std::string_view text, std::span<const char> alphabet) {
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return std::find(alphabet.begin(), alphabet.end(), c) != alphabet.end();
  });
}

std::string hash_text(std::string_view password, std::string_view salt) {
  return "00" + wyq_common::base64_encode(pp::hash_password(password, salt));
}

TEST_F(PasswordsTest, SettingAPasswordStoresTheSaltedHash) {
  add_trusted();
  ASSERT_TRUE(Config::set_permanent_password("correct horse"));

  auto [storage, salt] = Config::get_permanent_password_storage_and_salt();
  EXPECT_EQ(salt.size(), 32u);
  EXPECT_TRUE(all_in(salt, ps::kChars32)) << salt;
  EXPECT_EQ(storage.size(), 118u);
  EXPECT_TRUE(storage.starts_with("01"));
  EXPECT_EQ(pp::decode_hash_storage(storage), reference_sha256("correct horse" + salt));
  EXPECT_TRUE(Config::get_trusted_devices().empty());

  // The file holds the same hashed storage, not a re-sealed copy.
  Config file = Config::load();
  EXPECT_EQ(file.password, storage);
  EXPECT_EQ(file.salt, salt);
  EXPECT_TRUE(Config::has_permanent_password());
  EXPECT_EQ(Config::permanent_password_material(), salt);
}

TEST_F(PasswordsTest, SettingTheSamePasswordTwiceStoresAgainAndKeepsTheSalt) {
  ASSERT_TRUE(Config::set_permanent_password("pw"));
  auto [first, salt] = Config::get_permanent_password_storage_and_salt();
  add_trusted();
  ASSERT_TRUE(Config::set_permanent_password("pw"));
  auto [second, salt2] = Config::get_permanent_password_storage_and_salt();
  EXPECT_NE(first, second);
  EXPECT_EQ(salt, salt2);
  EXPECT_EQ(pp::decode_hash_storage(first), pp::decode_hash_storage(second));
  EXPECT_TRUE(Config::get_trusted_devices().empty());
  EXPECT_EQ(Config::load().password, second);
}

TEST_F(PasswordsTest, ClearingAPassword) {
  // Nothing stored: nothing changes and no file is written.
  EXPECT_TRUE(Config::set_permanent_password(""));
  EXPECT_EQ(Config::get_permanent_password_storage_and_salt().first, "");
  EXPECT_FALSE(Config::has_permanent_password());

  ASSERT_TRUE(Config::set_permanent_password("pw"));
  const std::string salt = Config::get_permanent_password_storage_and_salt().second;
  add_trusted();
  EXPECT_TRUE(Config::set_permanent_password(""));
  auto [storage, salt_after] = Config::get_permanent_password_storage_and_salt();
  EXPECT_EQ(storage, "");
  EXPECT_EQ(salt_after, salt);
  EXPECT_EQ(Config::load().password, "");
  EXPECT_TRUE(Config::get_trusted_devices().empty());
}

TEST_F(PasswordsTest, ChangeSwitchedOff) {
  ASSERT_TRUE(Config::set_permanent_password("old"));
  const auto before = Config::get_permanent_password_storage_and_salt();
  wyq_common::config::BUILTIN_SETTINGS().set("disable-change-permanent-password", "Y");
  EXPECT_FALSE(Config::set_permanent_password("new"));
  EXPECT_FALSE(Config::set_permanent_password(""));
  EXPECT_EQ(Config::get_permanent_password_storage_and_salt(), before);
  EXPECT_EQ(Config::load().password, before.first);
}

TEST_F(PasswordsTest, PlainPresetPassword) {
  wyq_common::config::FIXED_SETTINGS().set("password", "preset-pw");
  EXPECT_TRUE(Config::has_preset_password());
  EXPECT_TRUE(Config::is_permanent_password_preset());
  EXPECT_TRUE(Config::has_permanent_password());

  EXPECT_TRUE(Config::set_permanent_password("preset-pw"));
  EXPECT_EQ(Config::get_permanent_password_storage_and_salt().first, "");
  EXPECT_TRUE(Config::is_permanent_password_preset());

  // Without a preset salt the challenge salt is the device's own, made on demand.
  const std::string salt = Config::permanent_password_material();
  EXPECT_EQ(salt.size(), 32u);
  EXPECT_EQ(Config::load().salt, salt);

  // A prefix of the preset is a different password.
  EXPECT_TRUE(Config::set_permanent_password("preset"));
  EXPECT_FALSE(Config::get_permanent_password_storage_and_salt().first.empty());
  EXPECT_FALSE(Config::is_permanent_password_preset());
}

TEST_F(PasswordsTest, HashedPresetPassword) {
  wyq_common::config::FIXED_SETTINGS().set("password", hash_text("preset-pw", "presetsalt"));
  wyq_common::config::FIXED_SETTINGS().set("salt", "presetsalt");
  EXPECT_EQ(wyq_common::config::preset_password_and_salt(),
            std::make_pair(hash_text("preset-pw", "presetsalt"), std::string("presetsalt")));
  EXPECT_TRUE(Config::has_preset_password());
  EXPECT_TRUE(Config::is_permanent_password_preset());
  EXPECT_EQ(Config::permanent_password_material(), "presetsalt");

  EXPECT_TRUE(Config::set_permanent_password("preset-pw"));
  EXPECT_EQ(Config::get_permanent_password_storage_and_salt().first, "");

  // Giving the hash text itself is not knowing the password.
  EXPECT_TRUE(Config::set_permanent_password(hash_text("preset-pw", "presetsalt")));
  EXPECT_FALSE(Config::get_permanent_password_storage_and_salt().first.empty());
  EXPECT_FALSE(Config::is_permanent_password_preset());
}

TEST_F(PasswordsTest, UnusablePresetPassword) {
  // With a preset salt the preset must be a hash text of exactly 32 bytes.
  wyq_common::config::FIXED_SETTINGS().set("password", "plain-pw");
  wyq_common::config::FIXED_SETTINGS().set("salt", "presetsalt");
  EXPECT_FALSE(Config::has_preset_password());
  EXPECT_FALSE(Config::has_permanent_password());
  EXPECT_EQ(Config::permanent_password_material(), "");

  EXPECT_TRUE(Config::set_permanent_password("plain-pw"));
  EXPECT_FALSE(Config::get_permanent_password_storage_and_salt().first.empty());
}

TEST_F(PasswordsTest, LegacySealedPlainPasswordFromTheFile) {
  Config record;
  record.password = "legacy";
  record.salt = "s1";
  ASSERT_TRUE(Config::store(record));
  ASSERT_TRUE(Config::load().password.starts_with("00"));

  EXPECT_EQ(Config::get_permanent_password_storage_and_salt(),
            std::make_pair(std::string("legacy"), std::string("s1")));
  EXPECT_TRUE(Config::has_permanent_password());
  EXPECT_FALSE(Config::is_permanent_password_preset());
  // A plain password does not depend on the salt.
  Config::set_salt("s2");
  EXPECT_EQ(Config::get_salt(), "s2");
}

TEST_F(PasswordsTest, LegacyPlainPasswordStartingWith01) {
  put("01abcdef", "oldsalt");
  EXPECT_TRUE(Config::has_permanent_password());
  EXPECT_EQ(Config::permanent_password_material(), "oldsalt");

  wyq_common::log::Capture cap;
  Config::set_salt("newsalt");
  EXPECT_EQ(cap.count("Refusing to set salt because permanent password is hashed"), 1u);
  EXPECT_EQ(Config::get_salt(), "oldsalt");

  cap.clear();
  Config::set_salt("oldsalt");
  EXPECT_EQ(cap.records().size(), 0u);
}

TEST_F(PasswordsTest, SaltWhileNoSaltAndAHashedStorage) {
  auto storage = pp::make_storage("pw", "s1");
  ASSERT_TRUE(storage);
  put(*storage, "");
  EXPECT_FALSE(Config::has_permanent_password());
  EXPECT_EQ(Config::permanent_password_material(), "");
  {
    wyq_common::log::Capture cap;
    ASSERT_TRUE(Config::store(Config::get()));
    EXPECT_EQ(cap.count("Clearing invalid permanent password storage before storing config: "
                        "Permanent password hash storage requires a non-empty salt"),
              1u);
    EXPECT_EQ(Config::load().password, "");
    EXPECT_EQ(Config::load().salt, "");
  }

  // A change starts from the file, which the store just cleared: the record as
  // this process held it, without its file, is what set_salt finds.
  std::filesystem::remove(Config::file_path(""));
  wyq_common::log::Capture cap;
  Config::set_salt("s1");
  EXPECT_EQ(cap.count("Salt is empty but permanent password is hashed and salt is empty"), 1u);
  EXPECT_EQ(Config::get_salt(), "s1");
  EXPECT_TRUE(Config::has_permanent_password());
}

TEST_F(PasswordsTest, SetSaltWithPlainPasswordStores) {
  put("plain", "s1");
  Config::set_salt("s2");
  EXPECT_EQ(Config::get_salt(), "s2");
  EXPECT_EQ(Config::load().salt, "s2");
}

TEST_F(PasswordsTest, GetSaltCreatesAndStoresOnce) {
  const std::string salt = Config::get_salt();
  EXPECT_EQ(salt.size(), 32u);
  EXPECT_TRUE(all_in(salt, ps::kChars32));
  EXPECT_EQ(Config::get_salt(), salt);
  EXPECT_EQ(Config::load().salt, salt);
}

TEST_F(PasswordsTest, ConcurrentFirstCallersGetTheStoredSalt) {
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (auto& out : seen) threads.emplace_back([&out] { out = Config::get_salt(); });
  for (auto& t : threads) t.join();
  for (const auto& salt : seen) EXPECT_EQ(salt, seen.front());
  EXPECT_EQ(Config::load().salt, seen.front());
}

TEST_F(PasswordsTest, SyncPayloads) {
  auto storage = pp::make_storage("pw", "s1");
  ASSERT_TRUE(storage);

  struct Case {
    std::string name;
    std::string stored_password, stored_salt;
    std::string storage, salt;
    std::string error;  // empty: no error
    bool changed;
    std::string password_after, salt_after;
  };
  const std::vector<Case> cases = {
      {"plain storage refused", "", "", "secret", "s1",
       "Invalid permanent password storage sync payload", false, "", ""},
      {"storage without salt refused", "", "", *storage, "",
       "Refusing to persist permanent password storage without salt", false, "", ""},
      {"empty payload, nothing stored", "", "", "", "", "", false, "", ""},
      {"empty payload, same salt", "", "s1", "", "s1", "", false, "", "s1"},
      {"new salt only", "", "s0", "", "s1", "", true, "", "s1"},
      {"hashed storage taken", "", "", *storage, "s1", "", true, *storage, "s1"},
      {"same storage and salt", *storage, "s1", *storage, "s1", "", false, *storage, "s1"},
      {"clearing keeps the salt", *storage, "s1", "", "", "", true, "", "s1"},
      {"clearing with a salt", *storage, "s1", "", "s2", "", true, "", "s2"},
  };
  for (const auto& c : cases) {
    put(c.stored_password, c.stored_salt);
    wyq_common::log::Capture cap;
    auto result = Config::set_permanent_password_storage_and_salt(c.storage, c.salt);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().what();
      EXPECT_EQ(*result, c.changed) << c.name;
      auto after = Config::get_permanent_password_storage_and_salt();
      EXPECT_EQ(after.first, c.password_after) << c.name;
      EXPECT_EQ(after.second, c.salt_after) << c.name;
      if (c.changed) {
        EXPECT_EQ(Config::load().password, c.password_after) << c.name;
        EXPECT_EQ(Config::load().salt, c.salt_after) << c.name;
      }
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().what(), c.error) << c.name;
      EXPECT_EQ(Config::get_permanent_password_storage_and_salt(),
                std::make_pair(c.stored_password, c.stored_salt))
          << c.name;
    }
    EXPECT_EQ(cap.count("Rejecting non-current permanent password storage sync payload"),
              c.error == "Invalid permanent password storage sync payload" ? 1u : 0u)
        << c.name;
  }
}

TEST_F(PasswordsTest, SyncPayloadClearsTrustedDevices) {
  auto storage = pp::make_storage("pw", "s1");
  ASSERT_TRUE(storage);
  add_trusted();
  ASSERT_EQ(Config::set_permanent_password_storage_and_salt(*storage, "s1"), true);
  EXPECT_TRUE(Config::get_trusted_devices().empty());
  EXPECT_TRUE(Config::has_permanent_password());
}

TEST_F(PasswordsTest, TemporaryPasswordLengthAndAlphabet) {
  struct Case {
    std::string length;
    std::string numeric;
    size_t expected;
    bool digits;
  };
  const std::vector<Case> cases = {
      {"", "", 6, false},     {"8", "", 8, false},   {"10", "", 10, false},
      {"12", "", 6, false},   {"6", "", 6, false},   {" 8", "", 6, false},
      {"10", "Y", 10, true},  {"", "y", 6, false},   {"8", "N", 8, false},
  };
  auto& overrides = wyq_common::config::OVERRIDE_SETTINGS();
  for (const auto& c : cases) {
    overrides.clear();
    if (!c.length.empty()) overrides.set("temporary-password-length", c.length);
    if (!c.numeric.empty()) overrides.set("allow-numeric-one-time-password", c.numeric);
    for (int i = 0; i < 20; ++i) {
      const std::string pw = ps::generate_temporary_password();
      ASSERT_EQ(pw.size(), c.expected) << c.length << "/" << c.numeric;
      if (c.digits) {
        ASSERT_TRUE(all_in(pw, ps::kDigits)) << pw;
      } else {
        ASSERT_TRUE(all_in(pw, ps::kChars32)) << pw;
      }
    }
  }
}

TEST_F(PasswordsTest, TemporaryPasswordIsKeptUntilUpdated) {
  const std::string first = ps::temporary_password();
  EXPECT_EQ(first.size(), 6u);
  EXPECT_EQ(ps::temporary_password(), first);
  wyq_common::config::OVERRIDE_SETTINGS().set("temporary-password-length", "10");
  ps::update_temporary_password();
  EXPECT_EQ(ps::temporary_password().size(), 10u);
}

TEST_F(PasswordsTest, HasValidPasswordFollowsTheVerificationMethod) {
  auto& overrides = wyq_common::config::OVERRIDE_SETTINGS();
  // No permanent password: only the temporary one can log in.
  EXPECT_TRUE(ps::has_valid_password());
  overrides.set("verification-method", "use-temporary-password");
  EXPECT_TRUE(ps::has_valid_password());
  overrides.set("verification-method", "use-permanent-password");
  EXPECT_FALSE(ps::has_valid_password());

  ASSERT_TRUE(Config::set_permanent_password("pw"));
  EXPECT_TRUE(ps::has_valid_password());

  // A hashed storage without its salt is no usable password.
  put(Config::get_permanent_password_storage_and_salt().first, "");
  EXPECT_FALSE(ps::has_valid_password());
  overrides.set("verification-method", "use-temporary-password");
  EXPECT_TRUE(ps::has_valid_password());
}

}  // namespace
