// Logins remembered for a reconnection within 30 s of the last message.

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <string>
#include <vector>

#include "server/login/password_check.h"
#include "server/login/recent_sessions.h"
#include "wyq_common/log.h"

namespace {

using namespace server;
using namespace std::chrono_literals;

std::vector<uint8_t> peer_answer(std::string_view password, std::string_view salt, std::string_view challenge) {
  uint8_t h1[32];
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const uint8_t*>(password.data()), password.size());
  crypto_hash_sha256_update(&st, reinterpret_cast<const uint8_t*>(salt.data()), salt.size());
  crypto_hash_sha256_final(&st, h1);
  std::vector<uint8_t> out(32);
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, h1, sizeof h1);
  crypto_hash_sha256_update(&st, reinterpret_cast<const uint8_t*>(challenge.data()), challenge.size());
  crypto_hash_sha256_final(&st, out.data());
  return out;
}

class RecentSessions : public ::testing::Test {
 protected:
  void SetUp() override { clear_recent_sessions_for_test(); }
  void TearDown() override { clear_recent_sessions_for_test(); }

  const incoming::ConnClock::time_point t0 = incoming::ConnClock::time_point{} + 1000h;
  const RecentSessionKey key{"123456789", "alice", 7};
  const std::string salt = "devsalt", challenge = "conn-challenge";
};

TEST_F(RecentSessions, OldTemporaryPasswordIsTakenWithinThirtySecondsOfTheLastMessage) {
  record_temporary_password_session(key, "old-temp", t0);
  // The authorised connection holds the cell and refreshes it on each message.
  auto cell = recent_session_last_seen(key);
  ASSERT_TRUE(cell);
  const auto last_message = t0 + 100s;
  {
    std::lock_guard lock(cell->first);
    cell->second = last_message;
  }
  const auto answer = peer_answer("old-temp", salt, challenge);
  const LoginChallenge login{salt, challenge, answer};

  struct Case {
    std::chrono::seconds after;
    bool recent;
  };
  for (const auto& c : std::vector<Case>{{20s, true}, {29s, true}, {30s, false}, {31s, false}}) {
    wyq_common::log::Capture logs;
    EXPECT_EQ(is_recent_session(key, false, login, last_message + c.after), c.recent) << c.after.count();
    EXPECT_EQ(logs.count("is recent session"), c.recent ? 1u : 0u);
  }
  EXPECT_FALSE(find_recent_session(key));  // purged at the 30-s lookup
}

TEST_F(RecentSessions, PasswordOrTwoFactorMarkMustMatch) {
  const auto good = peer_answer("temp-1", salt, challenge);
  const auto wrong = peer_answer("temp-2", salt, challenge);
  const std::vector<uint8_t> none;
  record_temporary_password_session(key, "temp-1", t0);

  EXPECT_TRUE(is_recent_session(key, false, {salt, challenge, good}, t0 + 1s));
  EXPECT_FALSE(is_recent_session(key, false, {salt, challenge, wrong}, t0 + 1s));
  EXPECT_FALSE(is_recent_session(key, false, {salt, challenge, none}, t0 + 1s));
  EXPECT_FALSE(is_recent_session(key, true, {salt, challenge, good}, t0 + 1s));
  EXPECT_FALSE(is_recent_session({"123456789", "alice", 8}, false, {salt, challenge, good}, t0 + 1s));

  mark_recent_session_two_factor(key, t0 + 2s);
  EXPECT_TRUE(is_recent_session(key, true, {salt, challenge, wrong}, t0 + 3s));
  EXPECT_FALSE(is_recent_session(key, true, {salt, challenge, none}, t0 + 3s));
  // A later password login clears the mark but keeps the instant.
  record_temporary_password_session(key, "temp-2", t0 + 4s);
  EXPECT_FALSE(is_recent_session(key, true, {salt, challenge, good}, t0 + 5s));
  EXPECT_TRUE(is_recent_session(key, false, {salt, challenge, wrong}, t0 + 5s));
  EXPECT_FALSE(is_recent_session(key, false, {salt, challenge, good}, t0 + 30s));
}

TEST_F(RecentSessions, TwoFactorOnlyEntryHasNoPassword) {
  mark_recent_session_two_factor(key, t0);
  auto entry = find_recent_session(key);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->password, "");
  EXPECT_TRUE(entry->two_factor_done);
  // An empty stored password never matches a digest.
  const auto answer = peer_answer("", salt, challenge);
  EXPECT_FALSE(is_recent_session(key, false, {salt, challenge, answer}, t0 + 1s));
}

TEST_F(RecentSessions, InstantAfterNowKeepsItsEntry) {
  record_temporary_password_session(key, "temp", t0 + 60s);
  purge_recent_sessions(t0);
  EXPECT_TRUE(find_recent_session(key));
  purge_recent_sessions(t0 + 90s);
  EXPECT_FALSE(find_recent_session(key));
}

TEST_F(RecentSessions, RemovalGuardDecidesUnderTheLock) {
  int asked = 0;
  EXPECT_EQ(remove_recent_session_if(key, [&] { return ++asked, true; }), std::nullopt);
  EXPECT_EQ(asked, 0);
  record_temporary_password_session(key, "temp", t0);
  EXPECT_EQ(remove_recent_session_if(key, [&] { return ++asked, false; }), false);
  EXPECT_TRUE(find_recent_session(key));
  EXPECT_EQ(remove_recent_session_if(key, [&] { return ++asked, true; }), true);
  EXPECT_FALSE(find_recent_session(key));
  EXPECT_EQ(asked, 2);
  mark_recent_session_two_factor(key, t0);
  EXPECT_TRUE(remove_recent_session(key));
  EXPECT_FALSE(remove_recent_session(key));
}

TEST(RecentSessionKeyOf, TakesIdNameAndSessionId) {
  message::LoginRequest request;
  request.my_id = "111222333";
  request.my_name = "carol";
  request.session_id = 99;
  EXPECT_EQ(recent_session_key(request), (RecentSessionKey{"111222333", "carol", 99}));
}

}  // namespace
