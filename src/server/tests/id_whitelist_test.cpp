// The identity whitelist, the login's whitelist decision, direct addresses and
// port-forward targets.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/login/id_whitelist.h"

namespace {

using namespace server;

// Checks the rules that decide who may log in and where a connection leads, by calling plain
// functions and comparing what they return. Most tests run a table of inputs through one loop and
// print the failing input. The list tests go from parsing a comma-separated setting to matching an
// id against its patterns. The decision test keeps one request and changes its two lists step by
// step, so its blocks depend on their order.
TEST(IdWhitelist, PiecesArePatternsMatchedWholeAndWithoutCase) {
  // Splitting at the commas gives four pieces; blanks around a piece are trimmed and the two empty
  // pieces are dropped.
  const auto patterns = parse_id_whitelist("123*, ,abc? ,");
  EXPECT_EQ(patterns, (std::vector<std::string>{"123*", "abc?"}));
  // A star may stand for nothing, so "123" passes. A question mark takes exactly one character, so
  // "abc" and "abcde" both fail against "abc?".
  for (auto [id, pass] : std::vector<std::pair<const char*, bool>>{
           {"123", true}, {"1234567", true}, {"ABCD", true}, {"abc", false}, {"0123", false}, {"abcde", false}}) {
    EXPECT_EQ(id_whitelist_admits(patterns, id), pass) << id;
  }
  // The part from the @ on does not take part in the match; otherwise a pattern without a star
  // could not cover this id.
  EXPECT_TRUE(id_whitelist_admits({"555666"}, "555666@rendezvous.example.org"));
  EXPECT_FALSE(id_whitelist_admits({"555666"}, "5556667@rendezvous.example.org"));
  // An empty list restricts nobody, and a setting made of blanks and commas parses to that same
  // empty list.
  EXPECT_TRUE(id_whitelist_admits({}, "anyone"));
  EXPECT_TRUE(parse_id_whitelist(" , ,").empty());
}

TEST(WhitelistEntryMatches, GlobOverCharacters) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // A star must be able to try again further on: in "*c" against "abcbc" it first meets the c at
  // index 2, but only the one at index 4 ends the text.
  for (const auto& c : std::vector<Case>{
           {"*", "", true},
           {"", "", true},
           {"", "a", false},
           {"a*b*c", "axxbyyc", true},
           {"a*b*c", "axxbyyd", false},
           {"*c", "abcbc", true},
           {"a**", "a", true},
           {"a?c", "ac", false},
           {" 12 ", "12", true},
           {"12", "\t12\n", true},
           {"a?c", "a\xc3\xa9" "c", true},             // one character, two bytes
           {"\xc3\x84" "bc", "\xc3\xa4" "BC", true},   // case folded beyond ASCII
           {"\xd0\x9c*", "\xd0\xbc\xd0\xb8\xd1\x80", true},
           {"a?", "a\xff", true},                      // a stray byte is one character
           {"a\xff", "a\xfe", false},
       }) {
    EXPECT_EQ(whitelist_entry_matches(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
  }
}

TEST(CheckWhitelist, AddressFirstThenIdentity) {
  WhitelistRequest r{"", "", asio::ip::make_address("192.168.2.5"), "192.168.2.5", "111222333", "bob"};
  auto d = check_whitelist(r);
  EXPECT_EQ(d.verdict, WhitelistVerdict::Admit);
  EXPECT_FALSE(d.identity_list_in_force);

  r.ip_whitelist = "192.168.1.0/24";
  r.id_whitelist = "999*";
  d = check_whitelist(r);
  EXPECT_EQ(d.verdict, WhitelistVerdict::IpBlocked);
  EXPECT_EQ(d.refusal, "Your ip is blocked by the peer");
  EXPECT_EQ(d.alarm_type, 0);
  EXPECT_EQ(d.alarm_info, (nlohmann::json{{"ip", "192.168.2.5"}}));
  EXPECT_FALSE(d.identity_list_in_force);  // no failure is counted for an address refusal

  r.ip_whitelist = "192.168.2.0/24";
  d = check_whitelist(r);
  EXPECT_EQ(d.verdict, WhitelistVerdict::IdBlocked);
  EXPECT_TRUE(d.identity_list_in_force);
  EXPECT_EQ(d.refusal, "Your ID is blocked by the peer");
  EXPECT_EQ(d.alarm_type, 10);
  EXPECT_EQ(d.alarm_info, (nlohmann::json{{"id", "111222333"}, {"ip", "192.168.2.5"}, {"name", "bob"}}));

  // One fitting pattern is enough: "111*" covers 111222333 although "999*" does not.
  r.id_whitelist = "999*, 111*";
  d = check_whitelist(r);
  EXPECT_EQ(d.verdict, WhitelistVerdict::Admit);
  EXPECT_TRUE(d.identity_list_in_force);  // the failure limits still apply to this login
}

TEST(IsIpOrDomainWithPort, TellsAddressesFromIds) {
  // A host name needs a port to count as direct, while a bare IP address does not. The rows ending
  // in a newline catch a match that tolerates a trailing line end.
  for (auto [text, direct] : std::vector<std::pair<const char*, bool>>{
           {"1.2.3.4", true},
           {"1.2.3.4:21118", true},
           {"[fe80::1]:21118", true},
           {"fe80::1", true},
           {"example.com:443", true},
           {"Rendezvous.Example.COM:21116", true},
           {"256.1.1.1", false},
           {"example.com", false},
           {"123456789", false},
           {"1.2.3.4\n", false},
           {"example.com:443\n", false},
           {"[fe80::1]", false},
           {"example.c0m:443", false},
           {"", false},
       }) {
    EXPECT_EQ(is_ip_or_domain_with_port(text), direct) << text;
  }
}

TEST(NormalizePortForwardTarget, ResolvesTheRdpShortcutAndAnEmptyHost) {
  struct Case {
    const char* host;
    int32_t port;
    const char* address;
    bool rdp;
    const char* new_host;
    int32_t new_port;
  };
  // The shortcut needs upper-case "RDP" together with port 0; with port 3390 the same word is an
  // ordinary host name.
  for (const auto& c : std::vector<Case>{
           {"RDP", 0, "localhost:3389", true, "localhost", 3389},
           {"rdp", 0, "rdp:0", false, "rdp", 0},
           {"RDP", 3390, "RDP:3390", false, "RDP", 3390},
           {"", 22, "localhost:22", false, "localhost", 22},
           {"10.0.0.1", 8080, "10.0.0.1:8080", false, "10.0.0.1", 8080},
       }) {
    // Built anew for each row because the call rewrites host and port in place.
    message::PortForward t;
    t.host = c.host;
    t.port = c.port;
    const auto got = normalize_port_forward_target(t);
    EXPECT_EQ(got.address, c.address) << c.host;
    EXPECT_EQ(got.rdp, c.rdp) << c.host;
    EXPECT_EQ(t.host, c.new_host) << c.host;
    EXPECT_EQ(t.port, c.new_port) << c.host;
  }
}

}  // namespace
