#include "custom_server.h"

#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "common/identity/build_settings.h"
#include "test_keys.h"

namespace {

using custom_server::CustomServer;
using custom_server::decode_server_piece;
using custom_server::parse_custom_server;
using custom_server::parse_custom_server_with_key;

using test::SigningKey;

// The test build's server-settings key pair.
const SigningKey& build_key() {
  static const SigningKey k = test::load_signing_key("server_settings");
  return k;
}

std::string b64(std::string_view bytes, int variant) { return test::base64(bytes, variant); }
using test::sign;

// A piece as it appears in a name: the reversed URL-safe Base64 of the bytes.
std::string piece(std::string_view bytes, bool padded = false) {
  std::string text = b64(bytes, padded ? sodium_base64_VARIANT_URLSAFE : sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  std::reverse(text.begin(), text.end());
  return text;
}

// URL-safe Base64 may hold "--", which the name syntax reads as a separator,
// so a fresh key's piece is re-made with an ignored member until it holds none.
std::string signed_piece(const std::string& json, const std::string& secret) {
  for (int n = 0;; ++n) {
    std::string padded = json.substr(0, json.size() - 1) + ",\"n\":\"" + std::to_string(n) + "\"}";
    std::string p = piece(sign(padded, secret));
    if (p.find("--") == std::string::npos && !p.starts_with('-') && !p.ends_with('-')) return p;
  }
}
std::string signed_piece(const std::string& json) { return signed_piece(json, build_key().secret); }

const std::string kJson = R"({"host":"rs.example.org:21116","key":"K+ey/=","api":"https://api.example.org","relay":"relay.example.org"})";
const CustomServer kRecord{"K+ey/=", "rs.example.org:21116", "https://api.example.org", "relay.example.org"};

class CustomServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    ASSERT_EQ(piece(kJson).find("--"), std::string::npos);
    ASSERT_EQ(build_key().public_b64, build_settings::server_settings_public_key());
    ASSERT_EQ(build_key().secret.size(), crypto_sign_SECRETKEYBYTES);
  }
};

TEST_F(CustomServerTest, PlainForm) {
  struct Case {
    std::string name;
    CustomServer expected;
  } cases[] = {
      {"host=rs.example.org,key=abc,api=http://api:21114,relay=rl:21117.exe",
       {"abc", "rs.example.org", "http://api:21114", "rl:21117"}},
      {"HOST=Rs.Example.Org,KEY=AbC.EXE", {"AbC", "Rs.Example.Org", "", ""}},
      {"tarnovel-key=zz,api=q,host=h,key=k.exe", {"k", "h", "", ""}},
      {"host=h,relay=,relay,api", {"", "h", "", ""}},
      {"host=h, key=ignored,,api=a", {"", "h", "a", ""}},
      {"host=[2001:db8::1]:21116,key=x", {"x", "[2001:db8::1]:21116", "", ""}},
      {"host=first,host=second,key=", {"", "second", "", ""}},
      {"host=h.exe.exe", {"", "h", "", ""}},
      {"host=h.EXE.exe.exe", {"", "h.EXE", "", ""}},
      {"host=h.exe.EXE.exe", {"", "h.exe", "", ""}},
      {"host=", {}},
      {"x,host=", {}},
  };
  for (const auto& c : cases) {
    for (std::string_view key : {std::string_view(), std::string_view(build_key().public_b64)}) {
      auto r = parse_custom_server_with_key(c.name, key);
      ASSERT_TRUE(r.has_value()) << c.name;
      EXPECT_EQ(*r, c.expected) << c.name;
    }
  }
}

TEST_F(CustomServerTest, UnsignedFormsAcceptedWhenBuildHasKey) {
  auto plain = parse_custom_server("host=rs.example.org,key=abc.exe");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, (CustomServer{"abc", "rs.example.org", "", ""}));
  auto encoded = parse_custom_server("tarnovel-licensed-" + piece(kJson) + ".exe");
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(*encoded, kRecord);
}

TEST_F(CustomServerTest, SignedPieceWithBuildKey) {
  std::string p = signed_piece(kJson);
  for (const std::string& name : std::vector<std::string>{
           "tarnovel-licensed-" + p + ".exe", "tarnovel-licensed---" + p + "--x.exe", "a----" + p + ".EXE.exe",
           "tarnovel--" + p + " (1).exe", "tarnovel--" + p + " .exe", "tarnovel--\u3000" + p + "\u00a0\t.exe",
           p}) {
    auto r = parse_custom_server(name);
    ASSERT_TRUE(r.has_value()) << name;
    EXPECT_EQ(*r, kRecord) << name;
  }
}

TEST_F(CustomServerTest, ForeignSignatureFailsOnlyItsPiece) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  std::string foreign = signed_piece(R"({"host":"evil"})", std::string(reinterpret_cast<char*>(sk), sizeof sk));

  auto alone = parse_custom_server("tarnovel-licensed-" + foreign + ".exe");
  ASSERT_FALSE(alone.has_value());
  EXPECT_EQ(alone.error().message, "Failed to parse");
  EXPECT_EQ(decode_server_piece(foreign, build_key().public_b64).error().message, "sign:verify failed");

  auto later = parse_custom_server(foreign + "--" + signed_piece(kJson) + ".exe");
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(*later, kRecord);
}

TEST_F(CustomServerTest, SignedRecordAlteredOrShortIsRefused) {
  std::string signed_bytes = sign(kJson, build_key().secret);
  std::string altered = signed_bytes;
  altered.back() ^= 1;
  for (const std::string& bytes : {altered, signed_bytes.substr(0, 63), std::string()}) {
    auto r = decode_server_piece(piece(bytes), build_key().public_b64);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "sign:verify failed");
  }
  // A signed record whose message is not the record's JSON fails as JSON.
  auto r = decode_server_piece(piece(sign("[1]", build_key().secret)), build_key().public_b64);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message, "sign:verify failed");
}

TEST_F(CustomServerTest, MalformedBuildKeyOpensNoSignedPiece) {
  for (std::string key : {"not base64", "AAAA", ""}) {
    EXPECT_FALSE(parse_custom_server_with_key(signed_piece(kJson), key).has_value());
    EXPECT_TRUE(parse_custom_server_with_key(piece(kJson), key).has_value());
    EXPECT_TRUE(parse_custom_server_with_key("host=h", key).has_value());
  }
}

TEST_F(CustomServerTest, UnsignedPieceWithoutKey) {
  // 106 bytes of JSON need padding, so both Base64 spellings are exercised.
  ASSERT_NE(kJson.size() % 3, 0U);
  for (const std::string& name : std::vector<std::string>{"tarnovel-licensed-" + piece(kJson) + ".exe", "tarnovel--" + piece(kJson, true) + ".exe",
                           "x-licensed--" + piece(kJson) + "(2).exe"}) {
    auto r = parse_custom_server_with_key(name, "");
    ASSERT_TRUE(r.has_value()) << name;
    EXPECT_EQ(*r, kRecord);
  }
  // A signed piece still opens with a key given alongside.
  auto r = parse_custom_server_with_key(signed_piece(kJson), build_key().public_b64);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, kRecord);
}

TEST_F(CustomServerTest, NamesThatDoNotDecode) {
  for (const std::string& name : std::vector<std::string>{"", ".exe", "tarnovel.exe", "tarnovel----.exe", "tarnovel-licensed-.exe", "((((",
                           "tarnovel--!!!!.exe"}) {
    auto r = parse_custom_server_with_key(name, "");
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().message, "Failed to parse");
  }
}

TEST_F(CustomServerTest, Base64SpellingIsStrict) {
  // "[]" is "W10" unpadded and "W10=" padded; other spellings are refused.
  struct Case {
    std::string reversed_text;
    bool ok;
  } cases[] = {
      {"W10", true}, {"W10=", true}, {"W11", false}, {"W10==", false}, {"W1=0", false},
      {"W+0", false}, {"W/0", false}, {"W", false},
  };
  for (const auto& c : cases) {
    std::string text = c.reversed_text;
    std::reverse(text.begin(), text.end());
    EXPECT_EQ(decode_server_piece(text, "").has_value(), c.ok) << c.reversed_text;
  }
  // Padding that is not canonical, as the padded alphabet would write it.
  EXPECT_FALSE(decode_server_piece("=" + piece("[\"k\",\"h\"]"), "").has_value());
}

TEST_F(CustomServerTest, RecordJsonForms) {
  struct Case {
    std::string json;
    std::optional<CustomServer> expected;
  } cases[] = {
      {R"( {"host":"h"} )", CustomServer{"", "h", "", ""}},
      {R"({"host":"h","other":{"deep":[1,{"host":2}]},"other":3})", CustomServer{"", "h", "", ""}},
      {R"({})", CustomServer{}},
      {R"(["k","h","a","r"])", CustomServer{"k", "h", "a", "r"}},
      {R"(["k","h"])", CustomServer{"k", "h", "", ""}},
      {R"([])", CustomServer{}},
      {R"({"host":"h","host":"i"})", std::nullopt},
      {R"({"key":"a","key":"a"})", std::nullopt},
      {R"({"host":1})", std::nullopt},
      {R"({"relay":null})", std::nullopt},
      {R"({"api":["x"]})", std::nullopt},
      {R"(["k","h","a","r","x"])", std::nullopt},
      {R"(["k",1])", std::nullopt},
      {R"([["k"]])", std::nullopt},
      {R"({"host":"h"} x)", std::nullopt},
      {R"({"host":"h"}{})", std::nullopt},
      {R"("host")", std::nullopt},
      {R"({"host":"h")", std::nullopt},
      {"{\"host\":\"\xff\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = decode_server_piece(piece(c.json), "");
    ASSERT_EQ(r.has_value(), c.expected.has_value()) << c.json;
    if (r) {
      EXPECT_EQ(*r, *c.expected) << c.json;
    }
  }
}

TEST_F(CustomServerTest, DeepJsonIsRefusedWithoutCrash) {
  std::string deep = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto r = decode_server_piece(piece(deep), "");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, CustomServer{});
  EXPECT_FALSE(decode_server_piece(piece(std::string(100000, '[')), "").has_value());
}

}  // namespace
