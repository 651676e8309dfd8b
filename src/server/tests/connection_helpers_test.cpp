// The address whitelist, its netmasks and the canonical peer address.

#include "server/login/connection_helpers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "incoming/incoming.h"

namespace {

using namespace server;
using asio::ip::make_address;

TEST(NetmaskPrefixLen, CountsTheTopRunOfOnesWithoutGaps) {
  struct Case {
    const char* mask;
    std::optional<int> len;
  };
  for (const auto& c : std::vector<Case>{{"255.255.255.0", 24},
                                         {"255.255.255.255", 32},
                                         {"0.0.0.0", 0},
                                         {"128.0.0.0", 1},
                                         {"255.255.255.254", 31},
                                         {"255.0.255.0", std::nullopt},
                                         {"255.255.0.255", std::nullopt},
                                         {"0.0.0.1", std::nullopt},
                                         {"127.255.255.255", std::nullopt}}) {
    const auto got = netmask_prefix_len(make_address(c.mask).to_v4().to_uint());
    EXPECT_EQ(got ? std::optional<int>(*got) : std::nullopt, c.len) << c.mask;
  }
}

TEST(ParseIpNetwork, AcceptsTheWrittenForms) {
  struct Case {
    const char* entry;
    const char* base;  // nullptr: does not parse
    int prefix;
  };
  const std::vector<Case> cases = {
      {"10", "10.0.0.0", 8},
      {"192.168", "192.168.0.0", 16},
      {"192.168.1", "192.168.1.0", 24},
      {"192.168.1.7", "192.168.1.7", 32},
      {"192.168.1.0/24", "192.168.1.0", 24},
      {"192.168.1.7/24", "192.168.1.0", 24},
      {"192.168.1.0/255.255.255.0", "192.168.1.0", 24},
      {"10.0.0.0/0", "0.0.0.0", 0},
      {"10.1.2.3/32", "10.1.2.3", 32},
      // A shortened address with an explicit length: the missing octets are 0.
      {"10/8", "10.0.0.0", 8},
      {"172.16/12", "172.16.0.0", 12},
      {"192.168/255.255.255.0", "192.168.0.0", 24},
      {"2001:db8::/32", "2001:db8::", 32},
      {"2001:db8::1", "2001:db8::1", 128},
      {"2001:db8::ff/120", "2001:db8::", 120},
      {"::/0", "::", 0},
      {"192.168.1.0/255.0.255.0", nullptr, 0},
      {"192.168.1.0/33", nullptr, 0},
      {"192.168.1.0/", nullptr, 0},
      {"192.168.1.0/-1", nullptr, 0},
      {"192.168.1.0/24/8", nullptr, 0},
      {"192.168.1.0/255.255.255", nullptr, 0},
      {"192.168.01.0", nullptr, 0},
      {"256.1.1.1", nullptr, 0},
      {"1.2.3.4.5", nullptr, 0},
      {"1..2", nullptr, 0},
      {"1.2.", nullptr, 0},
      {" 10.0.0.1", nullptr, 0},
      {"+10", nullptr, 0},
      {"host.example", nullptr, 0},
      {"", nullptr, 0},
      {"2001:db8::/129", nullptr, 0},
      {"fe80::1%1", nullptr, 0},
      {"2001:db8:::1", nullptr, 0},
  };
  for (const auto& c : cases) {
    const auto net = parse_ip_network(c.entry);
    if (!c.base) {
      EXPECT_FALSE(net) << "'" << c.entry << "' parsed as " << net->base.to_string() << "/" << int(net->prefix);
      continue;
    }
    ASSERT_TRUE(net) << c.entry;
    EXPECT_EQ(net->base, make_address(c.base)) << c.entry;
    EXPECT_EQ(net->prefix, c.prefix) << c.entry;
  }
}

TEST(WhitelistAdmits, EmptyAllOrAContainingNetwork) {
  struct Case {
    const char* whitelist;
    const char* ip;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"", "203.0.113.5", true},
      {",,", "203.0.113.5", true},
      {"10.0.0.0/8,0.0.0.0", "203.0.113.5", true},
      {"0.0.0.0", "2001:db8::5", true},
      {"192.168.1.0/24", "192.168.2.5", false},
      {"192.168.1.0/24", "192.168.1.200", true},
      {"bogus,also bogus,300.1.1.1", "192.168.2.5", false},
      {"bogus,192.168.2.0/24", "192.168.2.5", true},
      {"10", "10.1.2.3", true},
      {"10", "11.1.2.3", false},
      {"192.168.1.0/255.255.255.0", "192.168.1.7", true},
      {"192.168.1.0/255.0.255.0", "192.168.1.7", false},
      {"192.168.1.7", "192.168.1.7", true},
      {"192.168.1.7", "192.168.1.8", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},
      {"2001:db8::/32", "2001:db8:1::9", true},
      {"2001:db8::/32", "2001:db9::9", false},
      {"::/0", "10.0.0.1", false},
      {"10.0.0.0/0", "203.0.113.5", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whitelist_admits(c.whitelist, make_address(c.ip)), c.admitted) << "'" << c.whitelist << "' " << c.ip;
  }
}

TEST(CanonicalPeerAddr, MappedAndCompatibleAddressesBecomeIPv4) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const auto& c : std::vector<Case>{{"::ffff:10.1.2.3", "10.1.2.3"},
                                         {"::10.1.2.3", "10.1.2.3"},
                                         {"::1", "::1"},
                                         {"::ffff:0:10.1.2.3", "::ffff:0:10.1.2.3"},
                                         {"64:ff9b::10.1.2.3", "64:ff9b::a01:203"},
                                         {"2001:db8::1", "2001:db8::1"},
                                         {"192.0.2.1", "192.0.2.1"}}) {
    const asio::ip::tcp::endpoint in(make_address(c.in), 21118);
    const auto out = incoming::canonical_peer_addr(in);
    EXPECT_EQ(out, asio::ip::tcp::endpoint(make_address(c.out), 21118)) << c.in;
  }
}

}  // namespace
