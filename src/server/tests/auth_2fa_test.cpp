// The two-factor record of the option "2fa" and its RFC 6238 codes.

#include "server/login/auth_2fa.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_home.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/password_security.h"

namespace {

using auth_2fa::get_2fa;
using auth_2fa::Totp;

const std::string kRfcSecret = "12345678901234567890";

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::string number_list(const std::vector<uint8_t>& bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) out += (i ? "," : "") + std::to_string(bytes[i]);
  return out + "]";
}

class TwoFactorRecord : public test::TempHome {
 protected:
  // The secret as the settings store keeps it.
  static std::string sealed(std::string_view secret) {
    auto out = wyq_common::password_security::encrypt_vec_or_original(bytes_of(secret), 128);
    EXPECT_TRUE(out);
    return number_list(*out);
  }
  static std::string object_form(std::string_view secret, int digits = 8, std::string_view name = "dev") {
    return "{\"name\":\"" + std::string(name) + "\",\"secret\":" + sealed(secret) +
           ",\"digits\":" + std::to_string(digits) + ",\"created_at\":1700000000}";
  }
};

TEST(Totp, GivesTheRfc6238Codes) {
  struct Case {
    int64_t time;
    const char* code8;
    const char* code6;
  };
  // RFC 6238 appendix B (SHA-1); the six-digit codes are the same truncation mod 10^6.
  const std::vector<Case> cases = {{59, "94287082", "287082"},         {1111111109, "07081804", "081804"},
                                   {1111111111, "14050471", "050471"}, {1234567890, "89005924", "005924"},
                                   {2000000000, "69279037", "279037"}, {20000000000, "65353130", "353130"}};
  auto eight = Totp::create(bytes_of(kRfcSecret), 8, "dev");
  auto six = Totp::create(bytes_of(kRfcSecret), 6, "dev");
  ASSERT_TRUE(eight && six);
  for (const auto& c : cases) {
    EXPECT_EQ(eight->generate(c.time), c.code8) << c.time;
    EXPECT_EQ(six->generate(c.time), c.code6) << c.time;
  }
  EXPECT_EQ(eight->generate(-1), std::nullopt);
}

TEST(Totp, AcceptsOneStepEitherSide) {
  auto totp = Totp::create(bytes_of(kRfcSecret), 8, "dev");
  ASSERT_TRUE(totp);
  const int64_t now = 1111111111;  // step 37037037
  struct Case {
    int64_t code_time;
    bool accepted;
  };
  for (const auto& c :
       std::vector<Case>{{now, true}, {now - 30, true}, {now + 30, true}, {now - 60, false}, {now + 60, false}}) {
    EXPECT_EQ(totp->check(*totp->generate(c.code_time), now), c.accepted) << c.code_time - now;
  }
  const std::string code = *totp->generate(now);
  EXPECT_FALSE(totp->check(code.substr(1), now));
  EXPECT_FALSE(totp->check(code + "0", now));
  EXPECT_FALSE(totp->check("", now));
  // The first step has no step before it.
  EXPECT_TRUE(totp->check("94287082", 10));
  EXPECT_TRUE(totp->check(*totp->generate(0), 10));
  auto current = totp->generate_current();
  ASSERT_TRUE(current);
  EXPECT_EQ(totp->check_current(*current), true);
}

TEST(Totp, RefusesBadParameters) {
  struct Case {
    size_t secret_len;
    uint64_t digits;
    const char* name;
    bool ok;
  };
  const std::vector<Case> cases = {{16, 6, "dev", true},  {20, 7, "dev", true},  {15, 6, "dev", false},
                                   {0, 6, "dev", false},  {20, 5, "dev", false}, {20, 9, "dev", false},
                                   {20, 0, "dev", false}, {20, 6, "a:b", false}, {20, 6, "", true}};
  for (const auto& c : cases) {
    auto totp = Totp::create(std::vector<uint8_t>(c.secret_len, 0x5a), c.digits, c.name);
    EXPECT_EQ(totp.has_value(), c.ok) << c.secret_len << " " << c.digits << " " << c.name;
  }
}

TEST_F(TwoFactorRecord, ObjectAndArrayFormsGiveTheSameCodes) {
  const std::string secret = sealed(kRfcSecret);
  const std::vector<std::string> forms = {
      "{\"name\":\"dev\",\"secret\":" + secret + ",\"digits\":8,\"created_at\":1}",
      " { \"created_at\" : -5, \"digits\": 8, \"extra\": {\"deep\": [[[{\"x\": 1}]]], \"deep\": 2},"
      " \"secret\": " +
          secret + ", \"name\": \"dev\" } ",
      "[\"dev\"," + secret + ",8,1700000000]",
  };
  for (const auto& form : forms) {
    auto totp = get_2fa(form);
    ASSERT_TRUE(totp) << form << ": " << totp.error().message;
    EXPECT_EQ(totp->generate(59), "94287082");
    EXPECT_EQ(totp->account_name(), "dev");
  }
}

TEST_F(TwoFactorRecord, ReadsTheOption) {
  EXPECT_FALSE(get_2fa());  // no option
  ASSERT_TRUE(wyq_common::config::Config::set_option("2fa", object_form(kRfcSecret)));
  auto totp = get_2fa();
  ASSERT_TRUE(totp) << totp.error().message;
  EXPECT_EQ(totp->generate(1234567890), "89005924");
}

TEST_F(TwoFactorRecord, RefusesBadRecords) {
  const std::string secret = sealed(kRfcSecret);
  const std::string plain = number_list(bytes_of(kRfcSecret + kRfcSecret));
  struct Case {
    std::string text;
    std::string error;  // part of the message
  };
  const std::vector<Case> cases = {
      {"", "invalid 2fa record"},
      {"null", "invalid 2fa record"},
      {"{\"name\":\"dev\",\"secret\":" + secret + ",\"digits\":8}", "missing field `created_at`"},
      {"{\"name\":\"dev\",\"name\":\"x\",\"secret\":" + secret + ",\"digits\":8,\"created_at\":1}",
       "duplicate field `name`"},
      {"[\"dev\"," + secret + ",8]", "invalid length"},
      {"[\"dev\"," + secret + ",8,1,2]", "invalid length"},
      {"[\"dev\"," + secret + ",8,1] x", "invalid 2fa record"},
      {"{\"name\":\"dev\",\"secret\":" + secret + ",\"digits\":-6,\"created_at\":1}", "invalid type for `digits`"},
      {"{\"name\":\"dev\",\"secret\":" + secret + ",\"digits\":6.0,\"created_at\":1}", "invalid type for `digits`"},
      {"{\"name\":\"dev\",\"secret\":[1,256],\"digits\":6,\"created_at\":1}", "`secret`"},
      {"{\"name\":\"dev\",\"secret\":\"abc\",\"digits\":6,\"created_at\":1}", "invalid type for `secret`"},
      {"{\"name\":7,\"secret\":" + secret + ",\"digits\":6,\"created_at\":1}", "invalid type for `name`"},
      {"{\"name\":\"dev\",\"secret\":" + secret + ",\"digits\":6,\"created_at\":18446744073709551615}",
       "invalid type for `created_at`"},
      // Long enough, but not in the stored form.
      {"{\"name\":\"dev\",\"secret\":" + plain + ",\"digits\":6,\"created_at\":1}",
       "decrypt_vec_or_original 2fa secret failed"},
      {object_form(kRfcSecret, 5), "digits"},
      {object_form(kRfcSecret, 9), "digits"},
      {object_form("123456789012345"), "at least 128"},
      {object_form(kRfcSecret, 6, "me:you"), "':'"},
  };
  for (const auto& c : cases) {
    auto totp = get_2fa(c.text);
    ASSERT_FALSE(totp) << c.text;
    EXPECT_NE(totp.error().message.find(c.error), std::string::npos) << c.text << " -> " << totp.error().message;
  }
}

TEST(TotpInfoJson, WritesTheObjectFormBack) {
  auto info = auth_2fa::parse_totp_info("[\"n\xc3\xa9\",[48,48,65],6,-3]");
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(*info, (auth_2fa::TOTPInfo{"n\xc3\xa9", {48, 48, 65}, 6, -3}));
  const std::string text = auth_2fa::totp_info_to_json(*info);
  EXPECT_EQ(text, "{\"name\":\"n\xc3\xa9\",\"secret\":[48,48,65],\"digits\":6,\"created_at\":-3}");
  EXPECT_EQ(auth_2fa::parse_totp_info(text), info);
}

}  // namespace
