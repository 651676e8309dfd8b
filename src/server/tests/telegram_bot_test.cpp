// The login notice through a Telegram bot: the "bot" record, the notice it gives
// for a pending two-factor check, and the request as the Bot API stand-in sees it.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api_fixture.h"
#include "server/login/auth_2fa.h"
#include "temp_home.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyq_common/config/password_security.h"

namespace {

using auth_2fa::TelegramNotice;
using wyq_common::config::Config;

constexpr int64_t kRfcTime = 59;  // the six-digit RFC 6238 code there is 287082
constexpr std::string_view kLogTarget = "libtarnovel::server::connection";

std::optional<auth_2fa::Totp> rfc_totp() {
  std::string s = "12345678901234567890";
  auto totp = auth_2fa::Totp::create(std::vector<uint8_t>(s.begin(), s.end()), 6, "dev");
  EXPECT_TRUE(totp);
  return std::move(*totp);
}

std::string sealed(std::string_view token) {
  auto out = wyq_common::password_security::encrypt_str_or_original(token, 128);
  EXPECT_TRUE(out);
  return *out;
}

size_t errors_of(const wyq_common::log::Capture& cap) {
  size_t n = 0;
  for (const auto& r : cap.records()) {
    n += r.level == wyq_common::log::Level::Error && r.target == kLogTarget;
  }
  return n;
}

TEST(TelegramBotRecord, ObjectAndArrayForms) {
  struct Case {
    const char* text;
    const char* token;  // nullptr: an error containing `error`
    const char* chat_id;
    const char* error;
  };
  const std::vector<Case> cases = {
      {R"({"token":"1:abc","chat_id":"42"})", "1:abc", "42", ""},
      {R"({"chat_id":"-100","extra":[1,{}],"token":"t"})", "t", "-100", ""},
      {R"(["1:abc","42"])", "1:abc", "42", ""},
      {R"({"token":"1:abc"})", nullptr, "", "missing field `chat_id`"},
      {R"({"chat_id":"42"})", nullptr, "", "missing field `token`"},
      {R"({"token":"t","chat_id":42})", nullptr, "", "`chat_id`"},
      {R"(["t"])", nullptr, "", "invalid length 1"},
      {R"(["t","42","x"])", nullptr, "", "invalid length 3"},
      {R"("t")", nullptr, "", "expected an object or an array"},
      {R"({"token":"t",)", nullptr, "", "invalid JSON"},
  };
  for (const auto& c : cases) {
    auto bot = auth_2fa::parse_telegram_bot(c.text);
    if (c.token) {
      ASSERT_TRUE(bot) << c.text << ": " << bot.error().message;
      EXPECT_EQ(bot->token, c.token) << c.text;
      EXPECT_EQ(bot->chat_id, c.chat_id) << c.text;
    } else {
      ASSERT_FALSE(bot) << c.text;
      EXPECT_NE(bot.error().message.find(c.error), std::string::npos) << c.text << ": " << bot.error().message;
    }
  }
}

class TelegramNoticeTest : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    ::unsetenv("http_proxy");
    ::unsetenv("https_proxy");
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("ALL_PROXY");
    Config::set_id("123456789");
  }
  void TearDown() override {
    auth_2fa::set_telegram_api_base("");
    TempHome::TearDown();
  }
};

TEST_F(TelegramNoticeTest, TextKeepsItsBlankLineAndFullStop) {
  Config::set_option("bot", R"({"token":"1:abc","chat_id":"42"})");
  auto notice = auth_2fa::prepare_telegram_notice(rfc_totp(), "10.1.2.3:51234", kRfcTime);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->text,
            "2FA code: 287082\n\nA new connection has been established to your device with ID 123456789. "
            "The source IP address is 10.1.2.3:51234.");
}

TEST_F(TelegramNoticeTest, WhatTheStoredRecordGives) {
  // A sealed-looking value that does not open with this device's key.
  const std::string foreign = "00" + std::string(24, 'A');
  ASSERT_TRUE(wyq_common::password_security::looks_encrypted(foreign));
  struct Case {
    std::string option;
    bool with_check;
    const char* token;  // nullptr: no notice
    size_t errors;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"", true, nullptr, 0, ""},
      {R"({"token":"1:abc","chat_id":"42"})", false, nullptr, 0, ""},
      {R"({"token":"1:abc","chat_id":"42"})", true, "1:abc", 0, ""},  // stored without the prefix
      {R"({"token":")" + sealed("7:sealed") + R"(","chat_id":"42"})", true, "7:sealed", 0, ""},
      {"not json", true, nullptr, 1, "Failed to get telegram bot: invalid JSON"},
      {R"({"token":"1:abc"})", true, nullptr, 1, "Failed to get telegram bot: missing field `chat_id`"},
      {R"({"token":")" + foreign + R"(","chat_id":"42"})", true, nullptr, 1,
       "Failed to get telegram bot: decrypt_vec_or_original telegram bot token failed"},
  };
  for (const auto& c : cases) {
    Config::set_option("bot", c.option);
    wyq_common::log::Capture cap;
    auto check = c.with_check ? rfc_totp() : std::nullopt;
    auto notice = auth_2fa::prepare_telegram_notice(check, "10.1.2.3:1", kRfcTime);
    EXPECT_EQ(notice.has_value(), c.token != nullptr) << c.option;
    if (notice && c.token) {
      EXPECT_EQ(notice->bot.token, c.token) << c.option;
      EXPECT_EQ(notice->bot.chat_id, "42");
    }
    EXPECT_EQ(errors_of(cap), c.errors) << c.option;
    if (*c.error) {
      EXPECT_EQ(cap.count(c.error), 1u) << c.option;
    }
  }
}

class TelegramPost : public TelegramNoticeTest {
 protected:
  void SetUp() override {
    TelegramNoticeTest::SetUp();
    server_ = std::make_unique<test::ApiServer>(home());
    ASSERT_GT(server_->port(), 0);
    auth_2fa::set_telegram_api_base(server_->base());
  }
  void TearDown() override {
    server_.reset();
    TelegramNoticeTest::TearDown();
  }
  static TelegramNotice notice(std::string token) {
    TelegramNotice n;
    n.bot.token = std::move(token);
    n.bot.chat_id = "-1001";
    n.text =
        "2FA code: 287082\n\nA new connection has been established to your device with ID 123456789. "
        "The source IP address is 10.1.2.3:51234.";
    return n;
  }
  std::unique_ptr<test::ApiServer> server_;
};

TEST_F(TelegramPost, SendsTheMessageToSendMessage) {
  server_->answer("/bot1:abc/sendMessage", 200, R"({"ok":true})");
  auto sent = auth_2fa::post_telegram_notice(notice("1:abc"));
  ASSERT_TRUE(sent) << sent.error().message;
  auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/bot1:abc/sendMessage");
  EXPECT_EQ(seen[0].header("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(seen[0].body,
            R"({"chat_id":"-1001","text":"2FA code: 287082\n\nA new connection has been established to your )"
            R"(device with ID 123456789. The source IP address is 10.1.2.3:51234."})");
}

TEST_F(TelegramPost, TokenStaysOneSegmentOfThePath) {
  auto sent = auth_2fa::post_telegram_notice(notice("1:a/b?c#d"));
  auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/bot1:a%2Fb%3Fc%23d/sendMessage");
  ASSERT_FALSE(sent);  // the stand-in knows no such path
  EXPECT_EQ(sent.error().message.find("1:a/b?c#d"), std::string::npos) << sent.error().message;
  EXPECT_EQ(sent.error().message.find("a%2Fb"), std::string::npos) << sent.error().message;
}

TEST_F(TelegramPost, FailuresNeverCarryTheToken) {
  const std::string token = "123:SeCrEtToKeN";
  // The answer echoes the token, as a server in the middle might.
  server_->answer("/bot" + token + "/sendMessage", 401, "Unauthorized for " + token);
  auto refused = auth_2fa::post_telegram_notice(notice(token));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("401"), std::string::npos) << refused.error().message;
  EXPECT_EQ(refused.error().message.find("SeCrEt"), std::string::npos) << refused.error().message;

  // Nothing listens there any more.
  const int port = server_->port();
  server_.reset();
  auth_2fa::set_telegram_api_base("http://127.0.0.1:" + std::to_string(port));
  auto unreachable = auth_2fa::post_telegram_notice(notice(token));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message.find("SeCrEt"), std::string::npos) << unreachable.error().message;
}

}  // namespace
