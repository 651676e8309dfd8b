// The login exchange: challenge, digests, what a controlling side fills in, the
// error texts and boxes, and the trusted-device rules.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <set>
#include <string>

#include "base/session/login.h"
#include "wire_test_util.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"

namespace {

using namespace base::session;
using wire_test::encode_hex;
using wyq_common::config::TrustedDevice;

// An independent SHA-256 of a || b.
Digest reference_sha256(std::string_view a, std::string_view b) {
  std::string joined(a);
  joined += b;
  Digest out{};
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), out.data());
  return out;
}

std::string as_text(const Digest& d) { return std::string(reinterpret_cast<const char*>(d.data()), d.size()); }

message::Hash make_hash(std::string salt, std::string challenge) {
  message::Hash h;
  h.salt = std::move(salt);
  h.challenge = std::move(challenge);
  return h;
}

TEST(SessionLogin, ChallengeDrawsSixCharactersFromTheAlphabet) {
  ASSERT_EQ(kChallengeAlphabet.size(), 32u);
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string c = make_challenge();
    ASSERT_EQ(c.size(), 6u);
    for (char ch : c) {
      ASSERT_NE(kChallengeAlphabet.find(ch), std::string_view::npos) << c;
      seen.insert(ch);
    }
  }
  // 1200 draws over 32 characters reach nearly all of them; 'l', 'o', '0' and '1' never.
  EXPECT_GT(seen.size(), 28u);
  EXPECT_FALSE(seen.contains('l') || seen.contains('o') || seen.contains('0') || seen.contains('1'));
}

TEST(SessionLogin, DigestsAreTheTwoChainedSha256) {
  const Digest first = first_digest("pässword", "salt1");
  EXPECT_EQ(first, reference_sha256("pässword", "salt1"));
  EXPECT_EQ(login_digest(first, "abc234"), reference_sha256(as_text(first), "abc234"));
  // A known answer: SHA-256("abc").
  const Digest abc = first_digest("ab", "c");
  EXPECT_EQ(wire_test::to_hex(std::vector<uint8_t>(abc.begin(), abc.end())),
            "ba 78 16 bf 8f 01 cf ea 41 41 40 de 5d ae 22 23 b0 03 61 a3 96 17 7a 9c b4 10 ff 61 f2 00 15 ad");
}

TEST(SessionLogin, SamePasswordDiffersPerChallengeButNotItsFirstDigest) {
  auto a = login_password("pw", std::nullopt, make_hash("s", "aaaaaa"));
  auto b = login_password("pw", std::nullopt, make_hash("s", "bbbbbb"));
  EXPECT_NE(a.field, b.field);
  EXPECT_EQ(a.remembered, b.remembered);
}

struct MatchCase {
  const char* name;
  std::string sent_password;  // what the controlling side typed
  std::string own_password;   // what the controlled side holds
  size_t truncate_to;         // 0 keeps the digest whole
  bool matches;
};

class PasswordMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(PasswordMatch, ChecksTheWholeDigest) {
  const auto& c = GetParam();
  const auto hash = make_hash("salt", "k7m2pq");
  auto sent = login_password(c.sent_password, std::nullopt, hash).field;
  std::vector<uint8_t> bytes(sent.data(), sent.data() + sent.size());
  if (c.truncate_to) bytes.resize(c.truncate_to);
  EXPECT_EQ(password_matches(bytes, c.own_password, hash), c.matches);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PasswordMatch,
    ::testing::Values(MatchCase{"Right", "secret", "secret", 0, true},
                      MatchCase{"Wrong", "secret", "Secret", 0, false},
                      MatchCase{"Short", "secret", "secret", 31, false},
                      MatchCase{"NothingSentAgainstEmptyOwn", "", "", 0, false},
                      MatchCase{"EmptyOwnNeverMatches", "x", "", 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionLogin, EmptyOwnPasswordDoesNotMatchTheDigestOfAnEmptyPassword) {
  const auto hash = make_hash("salt", "k7m2pq");
  const Digest empty = login_digest(first_digest("", hash.salt), hash.challenge);
  EXPECT_FALSE(password_matches(empty, "", hash));
}

TEST(SessionLogin, PasswordFieldUsesTypedThenRememberedThenNothing) {
  const auto hash = make_hash("s", "c");
  const Digest stored = first_digest("old", "s");

  auto typed = login_password("new", stored, hash);
  EXPECT_EQ(typed.remembered, first_digest("new", "s"));
  EXPECT_EQ(typed.field.view(), as_text(login_digest(first_digest("new", "s"), "c")));

  auto remembered = login_password("", stored, hash);
  EXPECT_EQ(remembered.remembered, stored);
  EXPECT_EQ(remembered.field.view(), as_text(login_digest(stored, "c")));

  auto none = login_password("", std::nullopt, hash);
  EXPECT_TRUE(none.field.empty());
  EXPECT_FALSE(none.remembered);
}

TEST(SessionLogin, HardwareIdIsTheSha256OfTheUniqueId) {
  const std::string id = "4f1c0e6b9a";
  EXPECT_EQ(hardware_id({reinterpret_cast<const uint8_t*>(id.data()), id.size()}), reference_sha256(id, ""));
}

TEST(SessionLogin, SessionKindFollowsTheMember) {
  message::LoginRequest login;
  EXPECT_EQ(session_kind(login), SessionKind::RemoteDesktop);
  login.mut_view_camera();
  EXPECT_EQ(session_kind(login), SessionKind::ViewCamera);
  login.mut_terminal();
  EXPECT_EQ(session_kind(login), SessionKind::Terminal);
  login.mut_file_transfer();
  login.mut_port_forward();
  EXPECT_EQ(session_kind(login), SessionKind::PortForward);
}

TEST(SessionLogin, DisplayNamePicksTheFirstSourceAndCapitalisesWords) {
  EXPECT_EQ(display_name("anna   maria  ", "x", "y", "z"), "Anna Maria");
  EXPECT_EQ(display_name("", "", "bob", "z"), "Bob");
  EXPECT_EQ(display_name("", "carla b", "bob", "z"), "Carla B");
  EXPECT_EQ(display_name("", "", "", "dave"), "Dave");
  EXPECT_EQ(display_name("", "", "", ""), "Unknown");
  EXPECT_EQ(capitalize_words("\tuno\ndue 3tre élan"), "Uno Due 3tre élan");
  EXPECT_EQ(capitalize_words("   "), "");
}

TEST(SessionLogin, AvatarPathGetsTheApiServer) {
  EXPECT_EQ(avatar_address("/a/b.png", "", "https://api.example//"), "https://api.example/a/b.png");
  EXPECT_EQ(avatar_address("", "/a.png", "https://api.example"), "https://api.example/a.png");
  EXPECT_EQ(avatar_address("/a.png", "", ""), "/a.png");
  EXPECT_EQ(avatar_address("https://x/y.png", "/ignored", "https://api.example"), "https://x/y.png");
}

TEST(SessionLogin, MyIdNamesTheOwnServerOnlyWhenTheSessionUsesAnother) {
  EXPECT_EQ(login_my_id("123456789", "rs.own", "rs.own"), "123456789");
  EXPECT_EQ(login_my_id("123456789", "rs.own", "rs.other"), "123456789@rs.own");
  EXPECT_EQ(login_my_id("123456789", "", "rs.other"), "123456789");
}

TEST(SessionLogin, ErrorTexts) {
  EXPECT_EQ(login_error::locked_for(1), "Please try again in 1 second.");
  EXPECT_EQ(login_error::locked_for(42), "Please try again in 42 seconds.");
  EXPECT_EQ(login_error::unsupported_display_server("mir"),
            "Unsupported display server type \"mir\", x11 or wayland expected");
  EXPECT_FALSE(peer_expects_no_password_access("1.1.9"));
  EXPECT_TRUE(peer_expects_no_password_access("1.2.0"));
  EXPECT_TRUE(peer_expects_no_password_access(kVersion));
}

TEST(SessionLogin, TwoFactorAnswerWritesTheTrustFlagFirst) {
  EXPECT_EQ(encode_hex(two_factor_required("")), "18 01 0a 0c 32 46 41 20 52 65 71 75 69 72 65 64");
  EXPECT_EQ(encode_hex(two_factor_required("N")), "0a 0c 32 46 41 20 52 65 71 75 69 72 65 64");
  // The flag goes with no other error.
  EXPECT_FALSE(login_error_response(login_error::kWrongPassword, true).enable_trusted_devices);
}

struct BoxCase {
  std::string error;
  MsgBox box;
  bool drop_digest;
  bool clear_trust;
};

class LoginErrorBoxes : public ::testing::TestWithParam<BoxCase> {};

TEST_P(LoginErrorBoxes, AreChosenByText) {
  const auto& c = GetParam();
  const auto got = login_error_box(c.error);
  EXPECT_EQ(got.box, c.box);
  EXPECT_EQ(got.drop_remembered_digest, c.drop_digest);
  EXPECT_EQ(got.clear_trust_this_device, c.clear_trust);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, LoginErrorBoxes,
    ::testing::Values(
        BoxCase{"Empty Password", {"input-password", "Password Required", ""}, true, false},
        BoxCase{"Wrong Password", {"re-input-password", "Wrong Password", "Do you want to enter again?"}, true, false},
        BoxCase{"2FA Required", {"input-2fa", "2FA Required", ""}, false, true},
        BoxCase{"Wrong 2FA Code", {"input-2fa", "Wrong 2FA Code", ""}, false, true},
        BoxCase{"No Password Access",
                {"wait-remote-accept-nook", "Prompt", "Please wait for the remote side to accept your session request..."},
                false, false},
        BoxCase{"Wayland login screen is not supported",
                {"error", "Login Error", "Login screen using Wayland is not supported"}, false, false},
        BoxCase{"Offline", {"error", "Login Error", "Offline"}, false, false},
        BoxCase{"wrong password", {"error", "Login Error", "wrong password"}, false, false}));

// -- trusted devices --

constexpr int64_t kNow = 1'800'000'000'000;

message::LoginRequest trusted_login() {
  message::LoginRequest login;
  login.hwid = base::wire::Bytes{1, 2, 3};
  login.my_id = "123456789";
  login.my_name = "Anna";
  login.my_platform = "Linux";
  return login;
}

TrustedDevice device(int64_t time, std::string name = "Anna") {
  return TrustedDevice{{1, 2, 3}, time, "123456789", std::move(name), "Linux"};
}

TEST(SessionTrustedDevices, AcceptedCodeStoresTheLoginsIdentity) {
  message::Auth2FA auth;
  auth.code = "123456";
  auth.hwid = base::wire::Bytes{1, 2, 3};
  auto stored = device_to_trust(auth, trusted_login(), kNow, "");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, device(kNow));

  EXPECT_FALSE(device_to_trust(auth, trusted_login(), kNow, "N"));
  auth.hwid = {};
  EXPECT_FALSE(device_to_trust(auth, trusted_login(), kNow, "Y"));
}

struct BypassCase {
  const char* name;
  std::vector<TrustedDevice> devices;
  std::string option;
  bool bypass;
};

class TrustedBypass : public ::testing::TestWithParam<BypassCase> {};

TEST_P(TrustedBypass, NeedsAFreshIdenticalEntry) {
  const auto& c = GetParam();
  wyq_common::log::Capture logs;
  EXPECT_EQ(trusted_device_bypasses(c.devices, trusted_login(), kNow, c.option), c.bypass);
  EXPECT_EQ(logs.count("2FA bypassed by trusted devices"), c.bypass ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrustedBypass,
    ::testing::Values(
        BypassCase{"Fresh", {device(kNow - 1000)}, "", true},
        BypassCase{"ExactlyNinetyDays", {device(kNow - wyq_common::config::kTrustedDeviceLifetimeMs)}, "", true},
        BypassCase{"OneMsOlder", {device(kNow - wyq_common::config::kTrustedDeviceLifetimeMs - 1)}, "", false},
        BypassCase{"OtherName", {device(kNow, "anna")}, "", false},
        BypassCase{"OptionOff", {device(kNow)}, "N", false},
        BypassCase{"OtherHwid", {TrustedDevice{{1, 2}, kNow, "123456789", "Anna", "Linux"}}, "", false},
        BypassCase{"None", {}, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionTrustedDevices, EmptyHwidNeverBypasses) {
  auto login = trusted_login();
  login.hwid = {};
  TrustedDevice empty{{}, kNow, "123456789", "Anna", "Linux"};
  EXPECT_FALSE(trusted_device_bypasses(std::vector{empty}, login, kNow, ""));
}

}  // namespace
