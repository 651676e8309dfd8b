#include <gmock/gmock.h>

#include <optional>
#include <random>
#include <regex>

#include "temp_home.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyq_common/config/servers.h"

namespace {

using namespace wyq_common::config;
using wyq_common::websocket::is_ipv4_literal;
using wyq_common::websocket::is_ipv6_literal;
using wyq_common::websocket::parse_i32;
using wyq_common::websocket::split_host_port;
using wyq_common::websocket::ws_endpoint_for;
using List = std::vector<std::string>;

// Options come from the override layer so that setting them writes nothing.
class Servers : public test::TempHome {
 protected:
  fs::path file() const { return config_dir() / "Tarnovel2.toml"; }
  static void option(const std::string& key, const std::string& value) { OVERRIDE_SETTINGS().set(key, value); }
  static void stored(std::string server, int32_t serial = 0) {
    auto c = Config2::get();
    c.rendezvous_server = std::move(server);
    c.serial = serial;
    ASSERT_TRUE(Config2::set(c).has_value());
  }
  static std::string builtin() { return BUILTIN_RENDEZVOUS_SERVERS().front(); }
};

TEST_F(Servers, RendezvousServerTakesFirstNonEmptySource) {
  struct Case {
    std::string forced, custom, stored, result;
  } cases[] = {
      {"fed.example:5000", "10.0.0.5", "rs.example:21116", "fed.example:5000"},
      {"", "10.0.0.5", "rs.example:21116", "10.0.0.5:21116"},
      {"", "custom.example:9", "rs.example", "custom.example:9"},
      {"", "", "rs.example", "rs.example:21116"},
      {"", "", "fe80::1", "fe80::1"},  // a ":" anywhere counts as a port
      {"", "", "", builtin() + ":21116"},
  };
  for (const auto& c : cases) {
    FORCED_RENDEZVOUS_SERVER().set(c.forced);
    option("custom-rendezvous-server", c.custom);
    stored(c.stored);
    EXPECT_EQ(Config::get_rendezvous_server(), c.result) << c.forced << "|" << c.custom << "|" << c.stored;
  }
}

TEST_F(Servers, RendezvousServerListBySourceAndSerial) {
  struct Case {
    std::string forced, custom;
    int32_t serial;
    std::string list;
    List result;
  } cases[] = {
      {"fed.example", "10.0.0.5", 9, "a.example", {"fed.example"}},
      {"", "10.0.0.5,10.0.0.6", 9, "a.example", {"10.0.0.5,10.0.0.6"}},  // not split
      {"", "", 4, "10.0.0.5,,x, 10.0.0.6", {"10.0.0.5", " 10.0.0.6"}},
      {"", "", 3, "10.0.0.5,10.0.0.6", {builtin()}},
      {"", "", -7, "10.0.0.5", {builtin()}},
      {"", "", 4, "x,fe80::1,", {builtin()}},  // nothing with a dot
      {"", "", 4, "", {builtin()}},
  };
  for (const auto& c : cases) {
    FORCED_RENDEZVOUS_SERVER().set(c.forced);
    option("custom-rendezvous-server", c.custom);
    option("rendezvous-servers", c.list);
    stored("", c.serial);
    EXPECT_EQ(Config::get_rendezvous_servers(), c.result) << c.custom << "|" << c.serial << "|" << c.list;
  }
}

TEST(ServerList, DottedPiecesKeptInOrderUntrimmed) {
  EXPECT_EQ(filter_dotted_servers("10.0.0.5,,x, 10.0.0.6"), (List{"10.0.0.5", " 10.0.0.6"}));
  EXPECT_EQ(filter_dotted_servers(""), List{});
  EXPECT_EQ(filter_dotted_servers(".,a.b,"), (List{".", "a.b"}));
}

TEST(ServerLatency, FastestPositiveWinsFirstAmongEquals) {
  struct Case {
    std::map<std::string, int64_t> table;
    std::optional<std::string> result;
  } cases[] = {
      {{}, std::nullopt},
      {{{"a", 0}, {"b", -1}}, std::nullopt},
      {{{"a", 500}, {"b", 200}, {"c", 0}, {"d", -1}}, "b"},
      {{{"a", 200}, {"b", 200}}, "a"},
      {{{"a", INT64_MAX}}, std::nullopt},  // the running minimum starts there and is never beaten
  };
  for (const auto& c : cases) EXPECT_EQ(fastest_server(c.table), c.result);
}

TEST_F(Servers, UpdateLatencyStoresTheFastestServer) {
  wyq_common::log::Capture capture;
  Config::update_latency("a.example:21116", 900);
  Config::update_latency("b.example:21116", 300);
  EXPECT_EQ(Config2::get().rendezvous_server, "b.example:21116");
  EXPECT_THAT(read(file()), testing::HasSubstr("rendezvous_server = 'b.example:21116'"));
  EXPECT_EQ(capture.count("Update rendezvous_server in config to b.example:21116"), 1u);
  EXPECT_EQ(capture.count_containing("\"b.example:21116\": 300"), 1u);

  // b becomes unreachable: a is the fastest left.
  Config::update_latency("b.example:21116", -1);
  EXPECT_EQ(Config2::get().rendezvous_server, "a.example:21116");
}

TEST_F(Servers, UpdateLatencyWithoutChangeStoresAndLogsNothing) {
  wyq_common::log::Capture capture;
  Config::update_latency("a.example", 0);
  Config::update_latency("b.example", -1);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(Config2::get().rendezvous_server, "");

  stored("a.example");
  fs::remove(file());
  Config::update_latency("a.example", 700);
  Config::update_latency("a.example", 50);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(capture.count_containing("Update rendezvous_server"), 0u);
}

TEST_F(Servers, ResetForgetsEveryLatency) {
  Config::update_latency("a.example", 100);
  Config::reset_server_latencies();
  EXPECT_TRUE(SERVER_LATENCIES().get().empty());
  // After the reset a slower server wins alone.
  Config::update_latency("b.example", 900);
  EXPECT_EQ(Config2::get().rendezvous_server, "b.example");
}

TEST_F(Servers, LatencyChoiceYieldsToCustomServer) {
  option("custom-rendezvous-server", "custom.example");
  Config::update_latency("b.example:21116", 10);
  EXPECT_EQ(Config2::get().rendezvous_server, "b.example:21116");
  EXPECT_EQ(Config::get_rendezvous_server(), "custom.example:21116");
}

// Worked mapping: rendezvous server on 21116, "api-server" beginning with "https".
TEST_F(Servers, WebSocketEndpointMapping) {
  option("allow-websocket", "Y");
  option("api-server", "https://api.example");
  option("custom-rendezvous-server", "rs.example");
  struct Case {
    std::string endpoint, result;
  } cases[] = {
      {"10.0.0.5:21116", "ws://10.0.0.5:21118"},
      {"10.0.0.5:21115", "ws://10.0.0.5:21118"},
      {"10.0.0.5:21117", "ws://10.0.0.5:21119"},
      {"[fe80::1]:21117", "ws://[fe80::1]:21119"},
      {"[fe80::1]:21116", "ws://[fe80::1]:21118"},
      {"host.example:21116", "wss://host.example/ws/id"},
      {"host.example:21115", "wss://host.example/ws/id"},
      {"host.example:21117", "wss://host.example/ws/relay"},
      {"host.example:+21116", "wss://host.example/ws/id"},
      {"10.0.0.5:+21116", "wss://10.0.0.5/ws/id"},  // "+" breaks the address pattern: a host name
      {"10.0.0.5", "10.0.0.5"},
      {"host.example", "host.example"},
      {"fe80::1", "fe80::1"},
      {"beef:8080", "beef:8080"},  // hexadecimal groups: a bare IPv6 address
      {"[::1]:21116", "[::1]:21116"},
      {"wss://host.example/ws/id", "wss://host.example/ws/id"},
      {"ws://10.0.0.5:21118", "ws://10.0.0.5:21118"},
      {"host.example:0", "host.example:0"},
      {"host.example:-5", "host.example:-5"},
      {"host.example:2147483648", "host.example:2147483648"},
      {"a:b:c", "a:b:c"},
      {"", ""},
      {"10.0.0.5:2147483647", "ws://10.0.0.5:2147483649"},
  };
  for (const auto& c : cases) EXPECT_EQ(ws_endpoint_for(c.endpoint), c.result) << c.endpoint;
}

TEST_F(Servers, WebSocketPortsFollowTheRendezvousPort) {
  option("allow-websocket", "Y");
  option("custom-rendezvous-server", "rs.example:30000");
  EXPECT_EQ(ws_endpoint_for("10.0.0.5:30000"), "ws://10.0.0.5:30002");
  EXPECT_EQ(ws_endpoint_for("10.0.0.5:29999"), "ws://10.0.0.5:30002");
  EXPECT_EQ(ws_endpoint_for("10.0.0.5:21116"), "ws://10.0.0.5:21118");  // now a relay
  EXPECT_EQ(ws_endpoint_for("h.example:21116"), "ws://h.example/ws/relay");
  // A rendezvous server without a usable port counts as 21116.
  option("custom-rendezvous-server", "fe80::1");
  EXPECT_EQ(ws_endpoint_for("h.example:21115"), "ws://h.example/ws/id");
}

TEST_F(Servers, WebSocketSchemeAndSwitch) {
  struct Case {
    std::string allow, api, result;
  } cases[] = {
      {"Y", "", "ws://h.example/ws/relay"},
      {"Y", "http://api.example", "ws://h.example/ws/relay"},
      {"Y", "httpx", "ws://h.example/ws/relay"},
      {"Y", "https", "wss://h.example/ws/relay"},
      {"y", "https://api.example", "h.example:21117"},
      {"", "https://api.example", "h.example:21117"},
  };
  for (const auto& c : cases) {
    option("allow-websocket", c.allow);
    option("api-server", c.api);
    EXPECT_EQ(ws_endpoint_for("h.example:21117"), c.result) << c.allow << "|" << c.api;
  }
  option("allow-websocket", "");
  EXPECT_EQ(ws_endpoint_for(""), "");
}

TEST(HostPort, SplitTable) {
  using Pair = std::pair<std::string, int32_t>;
  struct Case {
    std::string text;
    std::optional<Pair> result;
  } cases[] = {
      {"10.0.0.5:21116", Pair{"10.0.0.5", 21116}},
      {"h.example:+7", Pair{"h.example", 7}},
      {"[fe80::1]:21117", Pair{"[fe80::1]", 21117}},
      {":21116", Pair{"", 21116}},
      {"h.example", std::nullopt},
      {"fe80::1", std::nullopt},
      {"beef:8080", std::nullopt},
      {"[::1]:21116", std::nullopt},
      {"a:b:c", std::nullopt},
      {"h:0", std::nullopt},
      {"h:-1", std::nullopt},
      {"h:", std::nullopt},
      {"h:+", std::nullopt},
      {"h:+-1", std::nullopt},
      {"h: 1", std::nullopt},
      {"h:1x", std::nullopt},
      {"h:2147483647", Pair{"h", 2147483647}},
      {"h:2147483648", std::nullopt},
      {"[fe80::1]:", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(split_host_port(c.text), c.result) << c.text;
}

TEST(HostPort, ParseSigned32) {
  EXPECT_EQ(parse_i32("-2147483648"), INT32_MIN);
  EXPECT_EQ(parse_i32("+0021"), 21);
  EXPECT_EQ(parse_i32("-2147483649"), std::nullopt);
  EXPECT_EQ(parse_i32("99999999999999999999"), std::nullopt);
  EXPECT_EQ(parse_i32("-"), std::nullopt);
  EXPECT_EQ(parse_i32(""), std::nullopt);
}

TEST(AddressPatterns, Ipv6) {
  struct Case {
    std::string text;
    bool match;
  } cases[] = {
      {"fe80::1", true},      {"2001:db8::1", true},   {"beef:8080", true},     {"[fe80::1]:21117", true},
      {"[a:b]:0", true},      {"FFFF:0:abcd", true},   {"::1", false},          {"fe80::", false},
      {"fe80:::1", false},    {"12345::1", false},     {"abcd", false},         {"[fe80::1]", false},
      {"[fe80::1]:", false},  {"[fe80::1]:x", false},  {"[::1]:21116", false},  {"fe80::1%eth0", false},
      {"g::1", false},        {"", false},             {"[fe80::1]:1]:2", false}, {"fe80::1\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ipv6_literal(c.text), c.match) << c.text;
}

TEST(AddressPatterns, Ipv4) {
  struct Case {
    std::string text;
    bool match;
  } cases[] = {
      {"10.0.0.5", true},       {"255.255.255.255", true}, {"010.0.0.5:21116", true}, {"1.2.3.4:", false},
      {"256.0.0.1", false},     {"1.2.3", false},          {"1.2.3.4.5", false},      {"0001.2.3.4", false},
      {"1.2.3.4:+5", false},    {"a.b.c.d", false},        {"1.2.3.4 ", false},       {"", false},
      {"1..3.4", false},        {"199.249.250.251:0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ipv4_literal(c.text), c.match) << c.text;
}

// The matchers agree with the address patterns as regular expressions on short texts
// drawn from the characters that matter.
TEST(AddressPatterns, AgreeWithTheRegularExpressions) {
  const std::regex v4(
      R"(^(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.)"
      R"((?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)(:\d+)?$)");
  const std::regex v6(
      R"(^((([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4})|(\[([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4}\]:\d+))$)");
  std::mt19937 rng(20240611);
  const std::string v4_chars = "0123456789..:25";
  const std::string v6_chars = "09afAFg::[]+";
  auto draw = [&](const std::string& alphabet) {
    std::string s(std::uniform_int_distribution<size_t>(0, 16)(rng), ' ');
    for (char& c : s) c = alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
    return s;
  };
  int v4_hits = 0, v6_hits = 0;
  for (int i = 0; i < 40000; ++i) {
    std::string a = draw(v4_chars), b = draw(v6_chars);
    bool m4 = std::regex_match(a, v4), m6 = std::regex_match(b, v6);
    ASSERT_EQ(is_ipv4_literal(a), m4) << a;
    ASSERT_EQ(is_ipv6_literal(b), m6) << b;
    v4_hits += m4;
    v6_hits += m6;
  }
  // The draw reaches both answers of both patterns.
  EXPECT_GT(v4_hits, 20);
  EXPECT_GT(v6_hits, 20);
}

// The lookups read the records in memory: they create no file and see no later edit of one.
TEST_F(Servers, LookupsNeverTouchTheDisk) {
  EXPECT_EQ(Config::get_rendezvous_server(), builtin() + ":21116");
  write(file(), "rendezvous_server = 'edited.example'\nserial = 9\n[options]\nallow-websocket = 'Y'\n"
                "rendezvous-servers = 'a.example'\n");
  EXPECT_EQ(Config::get_rendezvous_server(), builtin() + ":21116");
  EXPECT_EQ(Config::get_rendezvous_servers(), List{builtin()});
  EXPECT_EQ(ws_endpoint_for("10.0.0.5:21116"), "10.0.0.5:21116");
  fs::remove(file());
  (void)Config::get_rendezvous_server();
  (void)ws_endpoint_for("10.0.0.5:21116");
  EXPECT_TRUE(entries(config_dir()).empty());
}

}  // namespace
