// Wrong-credential limits per address and IPv6 prefix.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "server/login/login_failures.h"

namespace {

using namespace server;
using Kind = LoginFailureKind;

// The failure counts live behind free functions and outlast a test, so they are cleared on both
// sides: one test's failures must not count against the next one's addresses.
class LoginFailures : public ::testing::Test {
 protected:
  void SetUp() override { clear_login_failures_for_test(); }
  void TearDown() override { clear_login_failures_for_test(); }

  // One allowed attempt that fails, recorded as the caller does.
  static void fail_once(const std::string& ip, int32_t minute, Kind kind = Kind::Password) {
    // The check has to come first: the minute of its snapshot and its own idea of the current
    // minute are what record_failure is given.
    auto check = check_login_failure(ip, kind, minute);
    // A fatal assertion leaves only this helper. The caller's loop goes on, and the refused
    // attempt is not recorded.
    ASSERT_TRUE(check.allowed()) << ip << " at " << minute << ": " << check.refusal->text;
    record_failure(ip, check.snapshot.minute, check.now_minute, false, kind);
  }
  // Asks without recording, so it can be repeated without moving a count; nullopt means the
  // attempt is allowed.
  static std::optional<std::string> refusal(const std::string& ip, int32_t minute, Kind kind = Kind::Password) {
    auto check = check_login_failure(ip, kind, minute);
    if (check.allowed()) return std::nullopt;
    return check.refusal->text;
  }
};

TEST(Ipv6PrefixKeys, KeepsSixSevenAndEightBytes) {
  struct Case {
    const char* ip;
    std::vector<std::string> keys;  // empty: no prefix keys
  };
  // The /56 cuts through the fourth group and keeps its first byte: bb01 becomes bb00 and 1234
  // becomes 1200. The /48 drops that group whole. Zone, case and surrounding blanks do not reach
  // the prefix keys.
  const std::vector<Case> cases = {
      {"2001:db8:aa:bb01:1:2:3:4", {"2001:db8:aa:bb01::/64", "2001:db8:aa:bb00::/56", "2001:db8:aa::/48"}},
      {"fe80::1%eth0", {"fe80::/64", "fe80::/56", "fe80::/48"}},
      {" 2001:DB8:0:0:1::1 ", {"2001:db8::/64", "2001:db8::/56", "2001:db8::/48"}},
      {"2001:0:0:1:ffff::", {"2001:0:0:1::/64", "2001::/56", "2001::/48"}},
      {"::", {"::/64", "::/56", "::/48"}},
      {"::1", {"::/64", "::/56", "::/48"}},
      // A lone zero group is written, not compressed.
      {"2001:db8:0:1234::9", {"2001:db8:0:1234::/64", "2001:db8:0:1200::/56", "2001:db8::/48"}},
      {"1.2.3.4", {}},
      {"peer.example", {}},
      {"2001:db8::1x", {}},
      {"2001:db8::1 extra", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto keys = ipv6_prefix_keys(c.ip);
    if (c.keys.empty()) {
      EXPECT_FALSE(keys) << c.ip;
      continue;
    }
    ASSERT_TRUE(keys) << c.ip;
    EXPECT_EQ(std::vector<std::string>(keys->begin(), keys->end()), c.keys) << c.ip;
  }
  // The address comes first and keeps its zone; the prefixes follow from narrow to wide. An IPv4
  // address yields itself alone.
  EXPECT_EQ(failure_keys("fe80::1%eth0"),
            (std::vector<std::string>{"fe80::1%eth0", "fe80::/64", "fe80::/56", "fe80::/48"}));
  EXPECT_EQ(failure_keys("10.0.0.1"), std::vector<std::string>{"10.0.0.1"});
}

TEST(LoginFailureMinute, IsWallClockMinutesSinceTheEpoch) {
  using namespace std::chrono;
  // A value-initialised time_point is the clock's epoch. Part minutes are cut off, so 59999 ms is
  // still minute 0, and a time before the epoch gives 0 rather than -2.
  const system_clock::time_point epoch{};
  EXPECT_EQ(login_failure_minute(epoch), 0);
  EXPECT_EQ(login_failure_minute(epoch + milliseconds(59999)), 0);
  EXPECT_EQ(login_failure_minute(epoch + seconds(60)), 1);
  EXPECT_EQ(login_failure_minute(epoch + hours(24)), 1440);
  EXPECT_EQ(login_failure_minute(epoch - seconds(120)), 0);
}

TEST_F(LoginFailures, SeventhFailureInAMinuteRefusesUntilTheMinuteChanges) {
  const std::string ip = "192.0.2.7";
  // The seventh check sees six failures and passes; the eighth sees seven and is refused.
  for (int i = 0; i < 7; ++i) fail_once(ip, 1000);
  auto check = check_login_failure(ip, Kind::Password, 1000);
  ASSERT_FALSE(check.allowed());
  EXPECT_EQ(check.refusal->text, "Please try 1 minute later");
  EXPECT_EQ(check.refusal->alarm_type, 2);
  // The check records nothing.
  EXPECT_EQ(login_failure_counter(Kind::Password, ip), (LoginFailureCounter{1000, 7, 7}));

  // A new minute restarts the count within the minute at 1, while the total carries on from 7 to
  // 8.
  fail_once(ip, 1001);
  EXPECT_EQ(login_failure_counter(Kind::Password, ip), (LoginFailureCounter{1001, 1, 8}));
}

TEST_F(LoginFailures, MoreThanThirtyFailuresRefuseForGood) {
  const std::string ip = "192.0.2.8";
  // One failure a minute keeps the limit of seven out of play, so only the total grows. At 30 the
  // address is still allowed; the 31st failure closes it, and minute 9999 shows that time does not
  // reopen it.
  for (int i = 0; i < 30; ++i) fail_once(ip, 2000 + i);
  EXPECT_EQ(refusal(ip, 3000), std::nullopt);
  fail_once(ip, 3000);
  auto check = check_login_failure(ip, Kind::Password, 9999);
  ASSERT_FALSE(check.allowed());
  EXPECT_EQ(check.refusal->text, "Too many wrong attempts");
  EXPECT_EQ(check.refusal->alarm_type, 1);
}

TEST_F(LoginFailures, PrefixTotalsRefuseEveryAddressOfThePrefix) {
  struct Case {
    int failures_a, failures_b;  // on two /64s of one /56
    std::optional<std::string> refusal;
  };
  // Each limit is passed only by exceeding it: 60 in a /64 is allowed and 61 is not. In the last
  // row the /64s hold 41 and 40, both below their limit, but their sum of 81 exceeds the 80
  // allowed to the /56.
  const std::vector<Case> cases = {
      {60, 0, std::nullopt},
      {61, 0, "Too many wrong attempts for IPv6 prefix /64"},
      {40, 40, std::nullopt},
      {41, 40, "Too many wrong attempts for IPv6 prefix /56"},
  };
  for (const auto& c : cases) {
    clear_login_failures_for_test();
    // Each address fails once, so no address limit is reached.
    for (int i = 0; i < c.failures_a; ++i) fail_once("2001:db8:0:1::" + std::to_string(i + 1), 5000);
    for (int i = 0; i < c.failures_b; ++i) fail_once("2001:db8:0:2::" + std::to_string(i + 1), 5000);
    // This address has no failure of its own, so a refusal can come only from a prefix it shares.
    auto check = check_login_failure("2001:db8:0:1::ffff", Kind::Password, 5000);
    EXPECT_EQ(check.allowed() ? std::nullopt : std::optional(check.refusal->text), c.refusal)
        << c.failures_a << "+" << c.failures_b;
    if (!check.allowed()) {
      EXPECT_EQ(check.refusal->alarm_type, 6);
    }
  }
  // A /48 limit: 101 failures over many /56s.
  clear_login_failures_for_test();
  // The fourth group is 000, 100 or 200, which makes three /56s with 34, 34 and 33 failures. These
  // stay under the /64 and /56 limits, so the 101 add up only in the /48.
  for (int i = 0; i < 101; ++i) fail_once("2001:db8:7:" + std::to_string(i % 3) + "00::" + std::to_string(i + 1), 5000);
  EXPECT_EQ(refusal("2001:db8:7:ff00::1", 5000), "Too many wrong attempts for IPv6 prefix /48");
  EXPECT_EQ(refusal("2001:db8:8::1", 5000), std::nullopt);
}

TEST_F(LoginFailures, IPv4AddressesHaveOnlyTheirOwnKey) {
  // 31 failures would close a single key, so a key shared by these neighbours would show up as a
  // refusal.
  for (int i = 0; i < 31; ++i) fail_once("198.51.100." + std::to_string(i + 1), 6000);
  EXPECT_EQ(refusal("198.51.100.200", 6000), std::nullopt);
  EXPECT_EQ(login_failure_counter(Kind::Password, "198.51.100.1"), (LoginFailureCounter{6000, 1, 1}));
}

TEST_F(LoginFailures, SuccessClearsOnlyAnAddressThatHadARecord) {
  const std::string failed = "2001:db8:0:5::1", clean = "2001:db8:0:5::2";
  fail_once(failed, 7000);
  fail_once(failed, 7000);
  fail_once(failed, 7000, Kind::TwoFactor);

  // From a clean address: the snapshot minute is 0 and nothing is removed.
  auto check = check_login_failure(clean, Kind::Password, 7001);
  ASSERT_TRUE(check.allowed());
  EXPECT_EQ(check.snapshot.minute, 0);
  // The fourth argument reports a success here. With a snapshot minute of 0 it leaves the shared
  // /64 at its two password failures.
  record_failure(clean, check.snapshot.minute, check.now_minute, true, Kind::Password);
  EXPECT_EQ(login_failure_counter(Kind::Password, "2001:db8:0:5::/64").total, 2);

  check = check_login_failure(failed, Kind::Password, 7001);
  ASSERT_TRUE(check.allowed());
  // The snapshot now holds minute 7000, so the success removes the address's key and its three
  // prefix keys, in the password table only.
  record_failure(failed, check.snapshot.minute, check.now_minute, true, Kind::Password);
  for (const auto& key : failure_keys(failed)) {
    EXPECT_EQ(login_failure_counter(Kind::Password, key), LoginFailureCounter{}) << key;
    EXPECT_EQ(login_failure_counter(Kind::TwoFactor, key).total, 1) << key;  // another kind's table
  }
}

TEST_F(LoginFailures, KindsAreCountedApart) {
  const std::string ip = "203.0.113.9";
  for (int i = 0; i < 7; ++i) fail_once(ip, 8000, Kind::TwoFactor);
  EXPECT_EQ(refusal(ip, 8000, Kind::TwoFactor), "Please try 1 minute later");
  EXPECT_EQ(refusal(ip, 8000, Kind::Password), std::nullopt);
  EXPECT_EQ(refusal(ip, 8000, Kind::IdWhitelist), std::nullopt);
}

TEST_F(LoginFailures, IdWhitelistRecordsGoAfterTenQuietMinutesOrAtAuthorisation) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  struct Case {
    int32_t recorded, now;
    bool kept;
  };
  // Nine minutes keep a record and ten drop it. In the last row the true difference, 4147483647,
  // does not fit in int32_t; wrapped to a negative number it would look like a clock set back, and
  // the record would be kept.
  const std::vector<Case> cases = {
      {100, 109, true},
      {100, 110, false},
      {100, 50, true},     // the clock went back
      {-2000000000, kMax, false},  // the difference saturates
  };
  for (const auto& c : cases) {
    clear_login_failures_for_test();
    record_failure("2001:db8::7", 0, c.recorded, false, Kind::IdWhitelist);
    // The same failure in the password table shows that the purge touches one kind only.
    record_failure("2001:db8::7", 0, c.recorded, false, Kind::Password);
    purge_stale_id_whitelist_failures("2001:db8::7", c.now);
    for (const auto& key : failure_keys("2001:db8::7")) {
      EXPECT_EQ(login_failure_counter(Kind::IdWhitelist, key).total, c.kept ? 1 : 0) << c.recorded << " " << key;
      EXPECT_EQ(login_failure_counter(Kind::Password, key).total, 1);
    }
  }
  // Works on the records left by the last case, as the loop clears before a case and not after it.
  clear_login_failures("2001:db8::7", Kind::Password);
  for (const auto& key : failure_keys("2001:db8::7")) {
    EXPECT_EQ(login_failure_counter(Kind::Password, key), LoginFailureCounter{});
  }
}

TEST(LoginFailureAlarm, CarriesAddressIdAndName) {
  EXPECT_EQ(login_failure_alarm_info("192.0.2.1", "123456789", "alice"),
            (nlohmann::json{{"ip", "192.0.2.1"}, {"id", "123456789"}, {"name", "alice"}}));
}

}  // namespace
