#include "wyq_common/webrtc/ice_servers.h"

#include <gmock/gmock.h>

#include "temp_home.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"

namespace {

using namespace wyq_common::webrtc;
using wyq_common::log::Capture;
using wyq_common::log::Level;

const std::vector<std::string> kBuiltinUrls = {"stun:stun.cloudflare.com:3478", "stun:stun.l.google.com:19302",
                                               "stun:global.stun.twilio.com:3478", "stun:stun.nextcloud.com:443"};
const IceServer kFallback{kBuiltinUrls, "", ""};

std::vector<std::string> warnings(const Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    if (r.level == Level::Warn && r.target == "wyq_common::webrtc") out.push_back(r.message);
  }
  return out;
}

const std::string kBracket = "Ignoring ICE server {}: bracket IPv6 literals as [addr]:port";

TEST(IceServers, ItemsTable) {
  struct Case {
    std::string option;
    std::vector<IceServer> servers;  // without the fallback entry, which `fallback` adds in front
    bool fallback;
    std::vector<std::string> warnings;
  } cases[] = {
      {"", {}, true, {}},
      {"   ", {}, true, {}},
      {"http://192.0.2.7", {}, true, {}},
      {"stun:", {}, true, {}},
      {"stun://", {}, true, {}},
      {"stun:192.0.2.7", {{{"stun:192.0.2.7:3478"}, "", ""}}, false, {}},
      {" STUN:example.org:3479 ", {{{"stun:example.org:3479"}, "", ""}}, false, {}},
      {"turn:192.0.2.7:3478",
       {},
       true,
       {"Ignoring TURN server without credentials: turn:192.0.2.7:3478 (use turn://user:pass@host:port)"}},
      {"turn://alice:s%40cret@192.0.2.7:5349?transport=tcp", {{{"turn:192.0.2.7:5349"}, "alice", "s@cret"}}, true, {}},
      {"turns://u:p@relay.example:443/path#frag", {{{"turns:relay.example:443"}, "u", "p"}}, true, {}},
      {"turn://bob@192.0.2.7",
       {},
       true,
       {"Ignoring TURN server without credentials: turn:192.0.2.7:3478 (use turn://user:pass@host:port)"}},
      // The password of the slash-less form stays out of the log.
      {"turn:user:pass@192.0.2.7:3478",
       {},
       true,
       {"Ignoring ICE server ***@192.0.2.7:3478: bracket IPv6 literals as [addr]:port"}},
      {"turn:secret@192.0.2.7",
       {},
       true,
       {"Ignoring TURN server without credentials: turn:***@192.0.2.7:3478 (use turn://user:pass@host:port)"}},
      {"turn:pw@192.0.2.7:x", {}, true, {"Ignoring ICE server ***@192.0.2.7:x: invalid port"}},
      {"stun:2001:db8::1", {}, true, {"Ignoring ICE server 2001:db8::1: bracket IPv6 literals as [addr]:port"}},
      {"stun:[2001:db8::1]:3478", {{{"stun:[2001:db8::1]:3478"}, "", ""}}, false, {}},
      {"stun:[2001:db8::1]:99999", {{{"stun:[2001:db8::1]:3478"}, "", ""}}, false, {}},
      {"stun:[2001:db8::1]", {{{"stun:[2001:db8::1]:3478"}, "", ""}}, false, {}},
      {"stun:[2001:db8::1]x", {{{"stun:[2001:db8::1]:3478"}, "", ""}}, false, {}},
      {"stun:[2001:db8::1", {}, true, {}},
      {"stun://[2001:DB8::1]:3479", {{{"stun:[2001:db8::1]:3479"}, "", ""}}, false, {}},
      {"stun:192.0.2.7:99999", {}, true, {"Ignoring ICE server 192.0.2.7:99999: invalid port"}},
      {"stun://192.0.2.7:99999", {}, true, {}},
      {"stun:192.0.2.7:+3479", {{{"stun:192.0.2.7:3479"}, "", ""}}, false, {}},
      {"stun:192.0.2.7:", {}, true, {"Ignoring ICE server 192.0.2.7:: invalid port"}},
      {"stun:192.0.2.7:+", {}, true, {"Ignoring ICE server 192.0.2.7:+: invalid port"}},
      {"stun:192.0.2.7:-1", {}, true, {"Ignoring ICE server 192.0.2.7:-1: invalid port"}},
      {"stun:192.0.2.7:3478?transport=udp", {{{"stun:192.0.2.7:3478"}, "", ""}}, false, {}},
      {"stun:host?x", {{{"stun:host:3478"}, "", ""}}, false, {}},
      {"stun:?x", {}, true, {}},
      {"stun::3479", {{{"stun::3479:3478"}, "", ""}}, false, {}},
      {"stuns://u:p@stun.example", {{{"stuns:stun.example:3478"}, "u", "p"}}, false, {}},
      {"stun://a b", {}, true, {}},
      {"stun:/a/./%2E%2e/b", {{{"stun:/b:3478"}, "", ""}}, false, {}},
      {"turn://u:%FF@192.0.2.7", {{{"turn:192.0.2.7:3478"}, "u", "\xEF\xBF\xBD"}}, true, {}},
      {"stun:192.0.2.7,turn://u:p@192.0.2.8:3478",
       {{{"stun:192.0.2.7:3478"}, "", ""}, {{"turn:192.0.2.8:3478"}, "u", "p"}},
       false,
       {}},
      {"stun:2001:db8::1, stun:192.0.2.7,,ftp://x",
       {{{"stun:192.0.2.7:3478"}, "", ""}},
       false,
       {"Ignoring ICE server 2001:db8::1: bracket IPv6 literals as [addr]:port"}},
  };
  for (const auto& c : cases) {
    Capture capture;
    std::vector<IceServer> expected = c.servers;
    if (c.fallback) expected.insert(expected.begin(), kFallback);
    EXPECT_EQ(parse_ice_servers(c.option), expected) << c.option;
    EXPECT_EQ(warnings(capture), c.warnings) << c.option;
  }
}

TEST(IceServers, PlainStunListForIpv6Query) {
  EXPECT_THAT(default_ice_servers(), testing::ElementsAre("stun.cloudflare.com:3478", "stun.l.google.com:19302",
                                                          "global.stun.twilio.com:3478", "stun.nextcloud.com:443"));
}

class IceServersOption : public test::TempHome {};

TEST_F(IceServersOption, TurnCheckReadsTheOptionEachTime) {
  using wyq_common::config::Config;
  EXPECT_FALSE(load_ice_servers());
  Config::set_option("ice-servers", "stun:192.0.2.7,turn:192.0.2.7");
  EXPECT_FALSE(load_ice_servers());
  Config::set_option("ice-servers", "turns://u:p@192.0.2.7:5349");
  EXPECT_TRUE(load_ice_servers());
  Config::set_option("ice-servers", "stun://u:p@turn.example");
  EXPECT_FALSE(load_ice_servers());
}

}  // namespace
