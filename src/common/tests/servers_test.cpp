#include "common/servers/servers.h"

#include <map>
#include <mutex>
#include <string>

#include <gmock/gmock.h>

#include "common/identity/app.h"
#include "pellam_federazione/pellam_federazione.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/servers.h"

namespace {

namespace cfg = wyq_common::config;

TEST(IncreasePort, Table) {
  struct Case {
    std::string address;
    int32_t delta;
    std::string result;
  } cases[] = {
      {"10.0.0.1:21116", -2, "10.0.0.1:21114"},
      {"rs.example:21116", 1, "rs.example:21117"},
      {"10.0.0.1", -2, "10.0.0.1"},
      {"a:b:c", 1, "a:b:c"},
      {"a:1:2", 1, "a:1:2"},
      {"[fe80::1]:21116", -1, "[fe80::1]:21115"},
      {"[2001:db8::1]:+9", 1, "[2001:db8::1]:+9"},  // a sign breaks the bracketed pattern
      {"fe80::1", 1, "fe80::1"},
      {"beef:8080", 1, "beef:8080"},  // hexadecimal groups: a bare IPv6 address
      {"h:0", 1, "h:0"},
      {"h:-5", 10, "h:-5"},
      {"h:1", -2, "h:-1"},  // not limited to the port range
      {"h:+7", 0, "h:7"},
      {"h:x", 1, "h:x"},
      {"h:", 1, "h:"},
      {"", 1, ""},
      {"h:70000", 1, "h:70001"},
      {"h:2147483647", 1, "h:2147483647"},  // the sum leaves 32 bits: unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(common::increase_port(c.address, c.delta), c.result) << c.address;
}

TEST(ApiServerFrom, Table) {
  struct Case {
    std::string api, custom, result;
  } cases[] = {
      {"", "10.0.0.1", "http://10.0.0.1:21114"},
      {"", "10.0.0.1:21116", "http://10.0.0.1:21114"},
      {"", "rs.example:30000", "http://rs.example:29998"},
      {"", "2001:db8::1", "http://[2001:db8::1]:21114"},
      {"", "[2001:db8::1]:21116", "http://[2001:db8::1]:21114"},
      {"", "rs.example:0", "http://rs.example:0:21114"},  // no usable port: the API port is appended
      {"https://api.example/", "10.0.0.1:21116", "https://api.example/"},
      {"anything", "", "anything"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::get_api_server_from(c.api, c.custom), c.result) << c.custom;
}

TEST(ApiServerFrom, EmptyServersGiveTheBuiltInHttpsAddress) {
  std::string fallback = common::get_api_server_from("", "");
  EXPECT_TRUE(fallback.starts_with("https://")) << fallback;
  EXPECT_EQ(common::or_cached_server(""), "");
}

TEST(CachedServer, EmptyServerFallsBackToTheProcessText) {
  // The text is the process's: the tests after this one in the same process must not see it.
  struct Restore {
    std::string was = cfg::FALLBACK_RENDEZVOUS_SERVER().get();
    ~Restore() { cfg::FALLBACK_RENDEZVOUS_SERVER().set(was); }
  } restore;
  cfg::FALLBACK_RENDEZVOUS_SERVER().set("fallback.example:21116");
  EXPECT_EQ(common::or_cached_server("given.example"), "given.example");
  EXPECT_EQ(common::or_cached_server(""), "fallback.example:21116");
  EXPECT_EQ(common::get_api_server_from("", ""), "http://fallback.example:21114");
}

// The build's settings are the process's: each test here leaves them as it found them.
class ApiServer : public ::testing::Test {
 protected:
  void TearDown() override {
    cfg::BUILTIN_SETTINGS().clear();
    for (auto& [key, value] : builtin_before_) cfg::BUILTIN_SETTINGS().set(key, value);
  }

 private:
  std::map<std::string, std::string> builtin_before_ = cfg::BUILTIN_SETTINGS().copy();
};

TEST_F(ApiServer, SlashAndHttpsPortRules) {
  struct Case {
    std::string api, allow_https_21114, result;
  } cases[] = {
      {"https://api.example:21114/", "", "https://api.example"},
      {"https://api.example:21114/", "Y", "https://api.example:21114"},
      {"https://api.example:21114//", "", "https://api.example:21114/"},  // one slash only
      {"http://api.example:21114", "", "http://api.example:21114"},
      {"https://a:21114b:21114", "", "https://ab"},  // every occurrence goes
      {"", "", "http://10.0.0.1:21114"},
  };
  for (const auto& c : cases) {
    cfg::BUILTIN_SETTINGS().set("allow-https-21114", c.allow_https_21114);
    EXPECT_EQ(common::get_api_server(c.api, "10.0.0.1:21116"), c.result) << c.api << "|" << c.allow_https_21114;
  }
}

TEST_F(ApiServer, EmptyWhenRegistrationIsOff) {
  cfg::BUILTIN_SETTINGS().set("register-device", "N");
  EXPECT_EQ(common::get_api_server("https://api.example", "10.0.0.1"), "");
}

TEST_F(ApiServer, ActiveFederationServerComesFirst) {
  pellam_federazione::ACTIVE_SERVER().set(
      pellam_federazione::ServerFed{"eu", " \thttps://fed.example:21114/// ", "", "", ""});
  EXPECT_EQ(pellam_federazione::active_api_server(), "https://fed.example:21114");
  EXPECT_EQ(common::get_api_server("https://api.example", "10.0.0.1"), "https://fed.example");
  pellam_federazione::ACTIVE_SERVER().set(std::nullopt);
  EXPECT_EQ(pellam_federazione::active_api_server(), std::nullopt);
  EXPECT_EQ(common::get_api_server("https://api.example", "10.0.0.1"), "https://api.example");
}

class BuiltinOption : public ApiServer {};

TEST_F(BuiltinOption, CopyOrEmpty) {
  cfg::BUILTIN_SETTINGS().set("display-name", "Desk");
  EXPECT_EQ(common::get_builtin_option("display-name"), "Desk");
  EXPECT_EQ(common::get_builtin_option("avatar"), "");
}

}  // namespace

// The session server's answer "server,list…" as split, then the choice rules.
TEST(RendezvousServerChoice, Table) {
  struct Case {
    std::string server;
    std::vector<std::string> list;
    std::string chosen;
    std::vector<std::string> rest;
    bool contained;
  };
  const Case cases[] = {
      {"a:21116", {"a", "b"}, "a:21116", {"b:21116"}, true},
      {"a:21116", {"a:21116", "a", "c.lan:1"}, "a:21116", {"c.lan:1"}, true},
      {"x:1", {"b", "c"}, "c:21116", {"b:21116"}, false},
      {"x:1", {}, "x:1", {}, false},
      {"", {"b"}, "b:21116", {}, false},
  };
  for (const auto& c : cases) {
    const auto got = common::choose_rendezvous_server(c.server, c.list);
    EXPECT_EQ(got.server, c.chosen) << c.server;
    EXPECT_EQ(got.servers, c.rest) << c.server;
    EXPECT_EQ(got.contained, c.contained) << c.server;
  }
}
