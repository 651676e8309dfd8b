// The login digest against the temporary, permanent and preset passwords, and the
// rotation of the temporary password.

#include <gtest/gtest.h>
#include <sodium.h>

#include <optional>
#include <string>
#include <vector>

#include "server/login/password_check.h"
#include "server/login/recent_sessions.h"
#include "temp_home.h"
#include "wyq_common/base64.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyq_common/config/password_security.h"

namespace {

using namespace server;
using wyq_common::config::Config;
using wyq_common::config::FIXED_SETTINGS;
namespace password_security = wyq_common::password_security;

std::vector<uint8_t> sha256(std::string_view a, std::string_view b) {
  std::vector<uint8_t> out(32);
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const uint8_t*>(a.data()), a.size());
  crypto_hash_sha256_update(&st, reinterpret_cast<const uint8_t*>(b.data()), b.size());
  crypto_hash_sha256_final(&st, out.data());
  return out;
}
std::string_view text_of(const std::vector<uint8_t>& v) { return {reinterpret_cast<const char*>(v.data()), v.size()}; }

// What a controlling peer answers to (salt, challenge) for `password`.
std::vector<uint8_t> peer_answer(std::string_view password, std::string_view salt, std::string_view challenge) {
  return sha256(text_of(sha256(password, salt)), challenge);
}

std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> out(hex.size() / 2);
  sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, nullptr, nullptr);
  return out;
}

TEST(CheckPassword, HashesWithSaltThenChallenge) {
  // Computed with Python's hashlib: sha256(sha256(b"secret-pw" + b"saltsalt") + b"chal123").
  const auto answer = from_hex("586dc5163db9136217db6fbd835463f6c50c1e0db2889d6293aa857127161a1f");
  LoginChallenge login{"saltsalt", "chal123", answer};
  EXPECT_TRUE(check_password("secret-pw", login));
  EXPECT_TRUE(check_hashed_password(std::span<const uint8_t, 32>(sha256("secret-pw", "saltsalt").data(), 32), login));
  EXPECT_FALSE(check_password("secret-pX", login));
  EXPECT_FALSE(check_password("", login));

  auto flipped = answer;
  flipped[31] ^= 1;
  auto shorter = std::vector<uint8_t>(answer.begin(), answer.end() - 1);
  auto longer = answer;
  longer.push_back(0);
  for (const auto& bad : {flipped, shorter, longer, std::vector<uint8_t>{}}) {
    EXPECT_FALSE(check_password("secret-pw", LoginChallenge{"saltsalt", "chal123", bad})) << bad.size();
  }
}

class PasswordCheck : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    clear_recent_sessions_for_test();
    clear_temporary_password_streak_for_test();
  }
  // The settings are the process's, loaded once: the passwords and the method a
  // test set go with it.
  void TearDown() override {
    FIXED_SETTINGS().clear();
    (void)Config::set_option("verification-method", "");
    (void)Config::set_permanent_password("");
    clear_recent_sessions_for_test();
    TempHome::TearDown();
  }

  // A login answered with `password` under the device salt.
  std::optional<uint8_t> login_with(std::string_view password, bool prelogin = false,
                                    std::string_view salt = {}) {
    const std::string device_salt = salt.empty() ? Config::get_salt() : std::string(salt);
    answer_ = peer_answer(password, device_salt, challenge_);
    return validate_password(LoginChallenge{device_salt, challenge_, answer_}, prelogin, key_,
                             incoming::ConnClock::now());
  }
  void fail_times(int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_FALSE(login_with("wrong-password"));
      maybe_rotate_temporary_password(false, "192.0.2.5");
    }
  }

  std::string challenge_ = "k3j4h5g6";
  std::vector<uint8_t> answer_;
  RecentSessionKey key_{"123456789", "alice", 42};
};

TEST_F(PasswordCheck, VerificationMethodChoosesThePasswords) {
  ASSERT_TRUE(Config::set_permanent_password("perm-pw-1"));
  enum Which { Temporary, Permanent, Wrong };
  struct Case {
    const char* method;
    bool prelogin;
    Which which;
    std::optional<uint8_t> origin;
  };
  const std::vector<Case> cases = {
      {"", false, Temporary, kLoginOriginTemporary},
      {"", false, Permanent, kLoginOriginPermanent},
      {"", false, Wrong, std::nullopt},
      {"something-else", false, Permanent, kLoginOriginPermanent},
      {"use-temporary-password", false, Temporary, kLoginOriginTemporary},
      {"use-temporary-password", false, Permanent, std::nullopt},
      {"use-temporary-password", true, Permanent, kLoginOriginPermanent},
      {"use-permanent-password", false, Temporary, std::nullopt},
      {"use-permanent-password", false, Permanent, kLoginOriginPermanent},
      {"use-permanent-password", true, Wrong, std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Config::set_option("verification-method", c.method));
    wyq_common::log::Capture logs;
    const std::string password =
        c.which == Temporary ? password_security::temporary_password() : c.which == Permanent ? "perm-pw-1" : "nope";
    EXPECT_EQ(login_with(password, c.prelogin), c.origin) << c.method << " " << c.which << " " << c.prelogin;
    const bool fallback = c.prelogin && c.origin && std::string_view(c.method) == "use-temporary-password";
    EXPECT_EQ(logs.count("Permanent password accepted via logon-screen fallback"), fallback ? 1u : 0u) << c.method;
  }
}

TEST_F(PasswordCheck, PresetPasswordCountsOnlyWithoutAStoredOne) {
  auto hash = sha256("preset-pw", "psalt");
  struct Case {
    std::string preset, preset_salt;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"preset-pw", "", true},
      {"00" + wyq_common::base64_encode(hash), "psalt", true},
      {"00" + wyq_common::base64_encode(std::span<const uint8_t>(hash.data(), 31)), "psalt", false},
      {"00" + wyq_common::base64_encode(text_of(hash)) + "", "other-salt", false},
      {"preset-pw", "psalt", false},  // a salted preset must be the hash form
  };
  for (const auto& c : cases) {
    FIXED_SETTINGS().clear();
    FIXED_SETTINGS().set("password", c.preset);
    FIXED_SETTINGS().set("salt", c.preset_salt);
    const std::string salt = c.preset_salt.empty() ? Config::get_salt() : c.preset_salt;
    EXPECT_EQ(login_with("preset-pw", false, salt), c.matches ? std::optional(kLoginOriginPermanent) : std::nullopt)
        << c.preset;
  }
  auto longer = hash;
  longer.push_back(7);
  FIXED_SETTINGS().set("password", "00" + wyq_common::base64_encode(longer));
  EXPECT_EQ(login_with("preset-pw", false, "psalt"), std::nullopt);

  // A stored permanent password hides the preset.
  FIXED_SETTINGS().set("password", "preset-pw");
  FIXED_SETTINGS().set("salt", "");
  ASSERT_TRUE(Config::set_permanent_password("perm-pw-2"));
  EXPECT_EQ(login_with("preset-pw"), std::nullopt);
  EXPECT_EQ(login_with("perm-pw-2"), kLoginOriginPermanent);
}

TEST_F(PasswordCheck, TemporaryLoginIsRemembered) {
  const auto before = incoming::ConnClock::now() - std::chrono::seconds(5);
  mark_recent_session_two_factor(key_, before);
  auto cell = recent_session_last_seen(key_);
  ASSERT_TRUE(cell);

  const std::string temporary = password_security::temporary_password();
  EXPECT_EQ(login_with(temporary), kLoginOriginTemporary);
  auto entry = find_recent_session(key_);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->password, temporary);
  EXPECT_FALSE(entry->two_factor_done);
  // The later login leaves the instant as it was.
  EXPECT_EQ(recent_session_last_seen(key_), cell);
  EXPECT_EQ(cell->second, before);

  // A permanent-password login records nothing.
  ASSERT_TRUE(Config::set_permanent_password("perm-pw-3"));
  RecentSessionKey other{"987654321", "bob", 1};
  std::swap(key_, other);
  EXPECT_EQ(login_with("perm-pw-3"), kLoginOriginPermanent);
  EXPECT_FALSE(find_recent_session(key_));
}

TEST_F(PasswordCheck, TenthConsecutiveFailureRotatesTheTemporaryPassword) {
  const std::string first = password_security::temporary_password();
  fail_times(9);
  EXPECT_EQ(password_security::temporary_password(), first);

  wyq_common::log::Capture logs;
  fail_times(1);
  const std::string second = password_security::temporary_password();
  EXPECT_NE(second, first);
  ASSERT_EQ(logs.count("Temporary password rotated after too many consecutive wrong attempts: failures=10, "
                       "ip=192.0.2.5"),
            1u);
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.message.find(first), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find(second), std::string::npos) << r.message;
  }

  // The streak starts again after the rotation.
  fail_times(9);
  EXPECT_EQ(password_security::temporary_password(), second);
}

TEST_F(PasswordCheck, StreakRestartsOnATemporaryMatchOrAChangedPassword) {
  const std::string first = password_security::temporary_password();
  fail_times(9);
  EXPECT_EQ(login_with(first), kLoginOriginTemporary);
  fail_times(9);
  EXPECT_EQ(password_security::temporary_password(), first);

  password_security::update_temporary_password();
  const std::string changed = password_security::temporary_password();
  fail_times(9);
  EXPECT_EQ(password_security::temporary_password(), changed);
  fail_times(1);
  EXPECT_NE(password_security::temporary_password(), changed);
}

TEST_F(PasswordCheck, PermanentMatchNeitherResetsNorRotates) {
  ASSERT_TRUE(Config::set_permanent_password("perm-pw-4"));
  const std::string first = password_security::temporary_password();
  fail_times(9);
  EXPECT_EQ(login_with("perm-pw-4"), kLoginOriginPermanent);
  fail_times(1);
  EXPECT_NE(password_security::temporary_password(), first);

  ASSERT_TRUE(Config::set_option("verification-method", "use-permanent-password"));
  const std::string kept = password_security::temporary_password();
  fail_times(20);
  EXPECT_EQ(password_security::temporary_password(), kept);
}

}  // namespace
