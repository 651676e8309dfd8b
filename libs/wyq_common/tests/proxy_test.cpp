#include <gmock/gmock.h>
#include <toml++/toml.h>

#include "temp_home.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyq_common/proxy/proxy.h"

namespace {

using namespace wyq_common;
using namespace wyq_common::config;
using namespace wyq_common::proxy;

class ProxySettings : public test::TempHome {
 protected:
  // The settings are the process's: the maps and the proxy a test set go with it.
  void TearDown() override {
    OVERRIDE_SETTINGS().clear();
    DEFAULT_SETTINGS().clear();
    Config::set_socks(std::nullopt);
    TempHome::TearDown();
  }
  fs::path file() const { return config_dir() / "Tarnovel2.toml"; }
  bool stored() const { return fs::exists(file()); }
  // Removes the file so that a later store, if any, shows up.
  void forget_file() const { fs::remove(file()); }
  static void set_all(SettingsMap& map, const Socks5Server& s) {
    map.set("proxy-url", s.proxy);
    map.set("proxy-username", s.username);
    map.set("proxy-password", s.password);
  }
};

const Socks5Server kStored{"socks5://stored:1080", "su", "sp"};
const Socks5Server kDefault{"http://default:3128", "du", "dp"};

TEST_F(ProxySettings, NothingConfigured) {
  EXPECT_EQ(Config::get_socks(), std::nullopt);
  EXPECT_FALSE(Config::is_proxy_configured());
}

TEST_F(ProxySettings, PrecedenceIsForcedThenStoredThenDefault) {
  set_all(DEFAULT_SETTINGS(), kDefault);
  EXPECT_EQ(Config::get_socks(), kDefault);
  Config::set_socks(kStored);
  EXPECT_EQ(Config::get_socks(), kStored);
  OVERRIDE_SETTINGS().set("proxy-url", "10.0.0.1:1080");
  EXPECT_EQ(Config::get_socks(), (Socks5Server{"10.0.0.1:1080", "", ""}));
  EXPECT_TRUE(Config::is_proxy_configured());
}

TEST_F(ProxySettings, ForcedEmptyUrlCountsAndBlocksChanges) {
  OVERRIDE_SETTINGS().set("proxy-url", "");
  EXPECT_EQ(Config::get_socks(), Socks5Server{});
  EXPECT_TRUE(Config::is_proxy_configured());
  Config::set_socks(kStored);
  EXPECT_FALSE(stored());
  EXPECT_EQ(Config2::get().socks, std::nullopt);
}

TEST_F(ProxySettings, MapWithoutUrlYieldsNoProxy) {
  OVERRIDE_SETTINGS().set("proxy-username", "u");
  OVERRIDE_SETTINGS().set("proxy-password", "p");
  DEFAULT_SETTINGS().set("proxy-username", "u");
  EXPECT_EQ(Config::get_socks(), std::nullopt);
  EXPECT_FALSE(Config::is_proxy_configured());
  Config::set_socks(kStored);
  EXPECT_EQ(Config::get_socks(), kStored);
  EXPECT_TRUE(stored());
}

TEST_F(ProxySettings, RecordRepeatingTheDefaultsIsNotWritten) {
  set_all(DEFAULT_SETTINGS(), kDefault);
  Config::set_socks(kDefault);
  EXPECT_FALSE(stored());
  EXPECT_EQ(Config2::get().socks, std::nullopt);

  Socks5Server other = kDefault;
  other.password = "other";
  Config::set_socks(other);
  EXPECT_TRUE(stored());
  EXPECT_EQ(Config::get_socks(), other);
}

TEST_F(ProxySettings, KeysAbsentFromTheDefaultsNeverEqual) {
  DEFAULT_SETTINGS().set("proxy-url", "http://default:3128");
  EXPECT_FALSE(equals_default_setting("proxy-username", ""));
  EXPECT_TRUE(equals_default_setting("proxy-url", "http://default:3128"));
  EXPECT_FALSE(equals_default_setting("proxy-url", "http://Default:3128"));
  Config::set_socks(Socks5Server{"http://default:3128", "", ""});
  EXPECT_TRUE(stored());
}

TEST_F(ProxySettings, ClearingSavesOnceAndSealsThePassword) {
  Config::set_socks(kStored);
  ASSERT_TRUE(stored());
  auto table = toml::parse(read(file()));
  EXPECT_EQ(table["socks"]["proxy"].value_or(std::string()), kStored.proxy);
  EXPECT_NE(table["socks"]["password"].value_or(std::string()), kStored.password);
  EXPECT_THAT(read(file()), ::testing::Not(::testing::HasSubstr("'sp'")));

  forget_file();
  Config::set_socks(kStored);  // same record: nothing to save
  EXPECT_FALSE(stored());

  Config::set_socks(std::nullopt);
  EXPECT_TRUE(stored());
  EXPECT_FALSE(toml::parse(read(file())).contains("socks"));
  forget_file();
  Config::set_socks(std::nullopt);
  EXPECT_FALSE(stored());
  EXPECT_FALSE(Config::is_proxy_configured());
}

TEST_F(ProxySettings, OverlongPasswordIsRefusedWithoutLoggingIt) {
  log::Capture capture;
  Config::set_socks(kStored);
  std::string secret(200, 'x');
  Config::set_socks(Socks5Server{"socks5://other:1", "u", secret});
  EXPECT_EQ(Config::get_socks(), kStored);
  for (const auto& r : capture.records()) EXPECT_THAT(r.message, ::testing::Not(::testing::HasSubstr(secret)));
  EXPECT_EQ(capture.count_containing("Proxy password is too long"), 1u);
}

TEST(HostPortOfUrl, Cases) {
  using K = ProxyScheme::Kind;
  struct Case {
    K scheme;
    std::string host;
    std::string expected;
  } cases[] = {
      {K::Http, "proxyhost", "proxyhost:80"},
      {K::Https, "proxyhost", "proxyhost:443"},
      {K::Http, "proxyhost:8080", "proxyhost:8080"},
      {K::Https, "proxyhost:443", "proxyhost:443"},
      {K::Http, "ProxyHost:3128", "proxyhost:3128"},
      {K::Https, "[::1]", "[::1]:443"},
      {K::Http, "[0:0:0:0:0:ffff:7f00:1]:81", "[::ffff:7f00:1]:81"},
      {K::Http, "[2001:db8:0:0:1:0:0:1]", "[2001:db8::1:0:0:1]:80"},
      {K::Http, "10.0.0.7:3128", "10.0.0.7:3128"},
      {K::Http, "0x7f.1", "127.0.0.1:80"},
      {K::Http, "user:pw@proxyhost:81/path?q", "proxyhost:81"},
      {K::Http, "proxyhost:", "proxyhost:80"},
  };
  for (const auto& c : cases) {
    auto r = host_port_of_url(c.scheme, c.host, 1);
    ASSERT_TRUE(r) << c.host << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.expected) << c.host;
  }
}

TEST(HostPortOfUrl, UnparseableTextIsAUrlParseError) {
  for (std::string host : {"", "proxyhost:99999", "proxyhost:8o", "[::1", "[::g]", "bad host", "h\xC3\xA9",
                           "256.0.0.1", "user@"}) {
    auto r = host_port_of_url(ProxyScheme::Kind::Http, host, 80);
    ASSERT_FALSE(r) << host;
    EXPECT_EQ(r.error().kind, ProxyError::Kind::UrlParseScheme) << host;
    EXPECT_THAT(r.error().to_string(), ::testing::StartsWith("The url parse error: ")) << host;
  }
  EXPECT_EQ(host_port_of_url(ProxyScheme::Kind::Http, "", 80).error().to_string(),
            "The url parse error: empty host");
}

TEST(TargetWithDefaultPort, ByKind) {
  EXPECT_EQ(target_with_default_port(Proxy{{ProxyScheme::Http{"proxyhost", {}}}, 0}), "proxyhost:80");
  EXPECT_EQ(target_with_default_port(Proxy{{ProxyScheme::Https{"proxyhost", {}}}, 0}), "proxyhost:443");
  EXPECT_EQ(target_with_default_port(Proxy{{ProxyScheme::Https{"proxyhost:8443", {}}}, 0}), "proxyhost:8443");
  EXPECT_EQ(target_with_default_port(Proxy{{ProxyScheme::Socks5{SocketAddr::v4(10, 0, 0, 7, 1080), {}}}, 0}),
            "10.0.0.7:1080");
  SocketAddr v6{.v6 = true, .port = 1080};
  v6.ip[15] = 1;
  EXPECT_EQ(target_with_default_port(Proxy{{ProxyScheme::Socks5{v6, {}}}, 0}), "[::1]:1080");
  auto bad = target_with_default_port(Proxy{{ProxyScheme::Http{"bad host", {}}}, 0});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ProxyError::Kind::UrlParseScheme);
}

TEST(ProxyErrorText, DisplayTexts) {
  EXPECT_EQ((ProxyError{ProxyError::Kind::UrlBadScheme, "ftp"}).to_string(), "The url is error: ftp");
  EXPECT_EQ((ProxyError{ProxyError::Kind::AddressResolutionFailed, "h"}).to_string(),
            "The proxy address resolution failed: h");
  EXPECT_EQ((ProxyError{ProxyError::Kind::EndOfFile, ""}).to_string(), "The end of file is reached");
}

}  // namespace
