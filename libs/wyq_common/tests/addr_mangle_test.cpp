#include <gtest/gtest.h>

#include "wyq_common/socket_address.h"

using wyq_common::AddrMangle;
using wyq_common::SocketAddr;
using Bytes = std::vector<uint8_t>;

namespace {

SocketAddr v6(std::string_view text) {
  auto addr = SocketAddr::parse(text);
  EXPECT_TRUE(addr.has_value()) << text;
  return addr.value_or(SocketAddr{});
}

}  // namespace

TEST(AddrMangle, Ipv4MixesInTheTime) {
  auto addr = SocketAddr::v4(192, 168, 1, 20, 21116);
  Bytes expected{0xbc, 0x94, 0x80, 0x84, 0x1e, 0x00, 0x00, 0xd6, 0x21, 0x28};
  EXPECT_EQ(AddrMangle::encode_at(addr, 1000000), expected);
  EXPECT_EQ(AddrMangle::decode(expected), addr);
}

TEST(AddrMangle, Ipv4DropsTrailingZeroBytes) {
  struct Case {
    SocketAddr addr;
    uint32_t tm;
    Bytes bytes;
  } cases[] = {
      // Without time and address only the port is left.
      {SocketAddr::v4(0, 0, 0, 0, 0x1234), 0, {0x34, 0x12}},
      {SocketAddr::v4(0, 0, 0, 0, 5), 0, {0x05}},
      {SocketAddr::v4(0, 0, 0, 0, 0), 0, {}},
      {SocketAddr::v4(1, 0, 0, 0, 0), 0, {0, 0, 0, 0, 0, 0, 0x02}},
      // The port part needs 17 bits, ip + tm 33 bits (up to bit 81): eleven bytes.
      {SocketAddr::v4(255, 255, 255, 255, 65535), 0xffffffff,
       {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfd, 0xff, 0xff, 0xff, 0x03}},
  };
  for (const auto& c : cases) {
    auto got = AddrMangle::encode_at(c.addr, c.tm);
    EXPECT_EQ(got, c.bytes) << c.addr.to_string();
    EXPECT_EQ(AddrMangle::decode(got), c.addr) << c.addr.to_string();
  }
}

TEST(AddrMangle, Ipv4RoundTripsAtAnyTime) {
  const SocketAddr addrs[] = {
      SocketAddr::v4(0, 0, 0, 0, 0),        SocketAddr::v4(0, 0, 0, 0, 65535),
      SocketAddr::v4(192, 168, 1, 20, 21116), SocketAddr::v4(10, 0, 0, 7, 1),
      SocketAddr::v4(255, 255, 255, 255, 0), SocketAddr::v4(255, 255, 255, 255, 65535),
  };
  const uint32_t times[] = {0, 1, 0xffff, 0x10000, 1000000, 0x7fffffff, 0xfffeffff, 0xffffffff};
  for (const auto& addr : addrs) {
    for (uint32_t tm : times) {
      auto bytes = AddrMangle::encode_at(addr, tm);
      EXPECT_LE(bytes.size(), 11u);
      if (tm != 0 || addr.ip[0] | addr.ip[1] | addr.ip[2] | addr.ip[3]) {
        EXPECT_GE(bytes.size(), 7u) << addr.to_string() << " tm=" << tm;
      }
      EXPECT_EQ(AddrMangle::decode(bytes), addr) << addr.to_string() << " tm=" << tm;
    }
    // And with the real clock.
    EXPECT_EQ(AddrMangle::decode(AddrMangle::encode(addr)), addr) << addr.to_string();
  }
}

TEST(AddrMangle, Ipv6UsesTheFixedForm) {
  Bytes loopback(15, 0);
  loopback.insert(loopback.end(), {0x01, 0x7c, 0x52});
  auto addr = v6("[::1]:21116");
  EXPECT_EQ(AddrMangle::encode(addr), loopback);
  EXPECT_EQ(AddrMangle::decode(loopback), addr);

  auto global = v6("[2001:db8::42]:443");
  auto bytes = AddrMangle::encode(global);
  ASSERT_EQ(bytes.size(), 18u);
  EXPECT_EQ(bytes[0], 0x20);
  EXPECT_EQ(bytes[1], 0x01);
  EXPECT_EQ(bytes[15], 0x42);
  EXPECT_EQ(bytes[16], 443 & 0xff);
  EXPECT_EQ(bytes[17], 443 >> 8);
  EXPECT_EQ(AddrMangle::decode(bytes), global);
}

TEST(AddrMangle, Ipv6FlowAndScopeAreNotCarried) {
  auto addr = v6("[fe80::1%3]:9");
  addr.flowinfo = 77;
  ASSERT_EQ(addr.scope_id, 3u);
  auto back = AddrMangle::decode(AddrMangle::encode(addr));
  EXPECT_TRUE(back.v6);
  EXPECT_EQ(back.ip, addr.ip);
  EXPECT_EQ(back.port, 9);
  EXPECT_EQ(back.flowinfo, 0u);
  EXPECT_EQ(back.scope_id, 0u);
}

TEST(AddrMangle, Ipv6CarryingIpv4IsEncodedAsIpv4) {
  struct Case {
    const char* v6;
    SocketAddr v4;
  } cases[] = {
      {"[::ffff:10.0.0.7]:80", SocketAddr::v4(10, 0, 0, 7, 80)},
      {"[::10.0.0.7]:80", SocketAddr::v4(10, 0, 0, 7, 80)},
      {"[::]:21116", SocketAddr::v4(0, 0, 0, 0, 21116)},
      {"[::0.0.0.2]:1", SocketAddr::v4(0, 0, 0, 2, 1)},
  };
  for (const auto& c : cases) {
    auto addr = v6(c.v6);
    EXPECT_EQ(AddrMangle::encode_at(addr, 123456), AddrMangle::encode_at(c.v4, 123456)) << c.v6;
    EXPECT_EQ(AddrMangle::decode(AddrMangle::encode(addr)), c.v4) << c.v6;
  }
  // Neither mapped nor compatible: kept as IPv6.
  for (const char* text : {"[::1]:80", "[::fffe:10.0.0.7]:80", "[0:0:0:0:1::10.0.0.7]:80"}) {
    EXPECT_EQ(AddrMangle::encode(v6(text)).size(), 18u) << text;
  }
}

TEST(AddrMangle, DecodeNeverFails) {
  SocketAddr unspecified6;
  unspecified6.v6 = true;
  for (size_t len : {17u, 19u, 64u}) {
    Bytes junk(len, 0xab);
    EXPECT_EQ(AddrMangle::decode(junk), unspecified6) << len;
  }
  EXPECT_EQ(AddrMangle::decode({}), SocketAddr::v4(0, 0, 0, 0, 0));
  EXPECT_FALSE(AddrMangle::decode({}).v6);
  // Sixteen bytes is still the IPv4 form, read as a 128-bit number.
  EXPECT_FALSE(AddrMangle::decode(Bytes(16, 0xff)).v6);
}

TEST(SocketAddr, ParsesAndPrints) {
  struct Case {
    const char* text;
    const char* printed;  // nullptr: rejected
  } cases[] = {
      {"1.2.3.4:5", "1.2.3.4:5"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"[::1]:5", "[::1]:5"},
      {"[::ffff:10.0.0.7]:80", "[::ffff:10.0.0.7]:80"},
      {"[2001:DB8:0:0::1]:443", "[2001:db8::1]:443"},
      {"[fe80::1%3]:9", "[fe80::1%3]:9"},
      {"", nullptr},
      {"1.2.3.4", nullptr},
      {"1.2.3.4:", nullptr},
      {"1.2.3.4:65536", nullptr},
      {"1.2.3.4:+5", nullptr},
      {"1.2.3:4", nullptr},
      {"01.2.3.4:4", nullptr},
      {"::1:5", nullptr},
      {"[::1]5", nullptr},
      {"[::1]:", nullptr},
      {"[::1:5", nullptr},
      {"[1.2.3.4]:5", nullptr},
      {"[fe80::1%]:9", nullptr},
      {"[fe80::1%eth0]:9", nullptr},
  };
  for (const auto& c : cases) {
    auto addr = SocketAddr::parse(c.text);
    if (c.printed == nullptr) {
      EXPECT_FALSE(addr.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(addr.has_value()) << c.text;
    EXPECT_EQ(addr->to_string(), c.printed);
    EXPECT_EQ(SocketAddr::parse(addr->to_string()), addr) << c.text;
  }
  EXPECT_EQ(SocketAddr::parse("192.168.1.20:21116"), SocketAddr::v4(192, 168, 1, 20, 21116));
}
