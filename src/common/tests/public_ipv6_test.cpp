#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "asio_test_support.h"
#include "net_fixtures.h"
#include "rendezvous_mediator/ipv6_punch_socket.h"
#include "common/rendezvous/public_ipv6.h"
#include "net_helpers/stun.h"
#include "wyq_common/socket_address.h"
#include "wyq_common/log.h"

namespace {

using asio::ip::udp;
using net_helpers::stun::Verdict;

std::string python() { return "/usr/bin/python3"; }
std::string fixture() { return (test::fixture_dir() / "stun_server.py").string(); }

struct StunFixture {
  test::Child child;
  std::string text;
  StunFixture(const std::string& host, const std::string& mode, const std::string& addr = "") {
    std::vector<std::string> argv{python(), fixture(), host, mode};
    if (!addr.empty()) argv.push_back(addr);
    EXPECT_TRUE(child.start(argv, true));
    text = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(child.port());
  }
};

// A fixed clock, so refreshes in one test are never rate-limited by another.
std::chrono::steady_clock::time_point g_now = std::chrono::steady_clock::now();

void use_servers(std::vector<std::string> servers, std::chrono::milliseconds race = std::chrono::milliseconds(3000)) {
  common::Ipv6DiscoverySettings s;
  s.stun_servers = std::move(servers);
  s.race_limit = race;
  s.now = [] { return g_now; };
  common::set_ipv6_discovery_settings(std::move(s));
  common::reset_public_ipv6_cache();
}

std::vector<uint8_t> header(uint16_t type, uint16_t length, const net_helpers::stun::TransactionId& id) {
  std::vector<uint8_t> d(20);
  const uint8_t head[8] = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), static_cast<uint8_t>(length >> 8),
                           static_cast<uint8_t>(length), 0x21, 0x12, 0xA4, 0x42};
  for (size_t i = 0; i < 8; ++i) d[i] = head[i];
  for (size_t i = 0; i < 12; ++i) d[8 + i] = id[i];
  return d;
}

TEST(StunParse, ResponsesToOurRequestOnly) {
  const net_helpers::stun::TransactionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto other = id;
  other[0] ^= 1;
  // MAPPED-ADDRESS 192.0.2.1:4660, plain.
  std::vector<uint8_t> mapped4 = header(0x0101, 12, id);
  for (uint8_t b : {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x12, 0x34, 192, 0, 2, 1}) mapped4.push_back(b);
  auto p = net_helpers::stun::parse_binding_response(mapped4, id);
  ASSERT_EQ(p.verdict, Verdict::Mapped);
  EXPECT_EQ(p.mapped, udp::endpoint(asio::ip::make_address("192.0.2.1"), 0x1234));

  EXPECT_EQ(net_helpers::stun::parse_binding_response(mapped4, other).verdict, Verdict::NotOurs);
  EXPECT_EQ(net_helpers::stun::parse_binding_response(header(0x0001, 0, id), id).verdict, Verdict::NotOurs);
  EXPECT_EQ(net_helpers::stun::parse_binding_response(std::vector<uint8_t>(10, 0), id).verdict, Verdict::NotOurs);

  auto truncated = mapped4;
  truncated.pop_back();
  EXPECT_EQ(net_helpers::stun::parse_binding_response(truncated, id).verdict, Verdict::Failed);
  auto long_attr = mapped4;
  long_attr[23] = 0x40;  // attribute claims 64 bytes
  EXPECT_EQ(net_helpers::stun::parse_binding_response(long_attr, id).verdict, Verdict::Failed);
  auto bad_family = mapped4;
  bad_family[25] = 0x07;
  EXPECT_EQ(net_helpers::stun::parse_binding_response(bad_family, id).verdict, Verdict::Failed);
  EXPECT_EQ(net_helpers::stun::parse_binding_response(header(0x0111, 0, id), id).verdict, Verdict::Failed);
  EXPECT_EQ(net_helpers::stun::parse_binding_response(header(0x0101, 0, id), id).verdict, Verdict::Failed);
}

TEST(StunQueryIpv6, LoopbackServerGivesTheMappedAddress) {
  StunFixture server("::1", "xor6", "2001:db8::5");
  asio::io_context io;
  auto got = test::run(io, common::stun_query_ipv6(server.text));
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(got->first.address(), asio::ip::make_address("2001:db8::5"));
  EXPECT_NE(got->first.port(), 0);
  EXPECT_EQ(got->second, server.text);

  StunFixture retrans("::1", "second", "2001:db8::6");
  auto again = test::run(io, common::stun_query_ipv6(retrans.text));
  ASSERT_TRUE(again) << again.error().what();
  EXPECT_EQ(again->first.address(), asio::ip::make_address("2001:db8::6"));
}

TEST(StunQueryIpv6, ErrorsOfOneServer) {
  StunFixture v4("::1", "xor4", "192.0.2.9");
  StunFixture refusing("::1", "error");
  StunFixture plain("::1", "mapped6", "2001:db8::7");
  asio::io_context io;
  auto a = test::run(io, common::stun_query_ipv6(v4.text));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().what().rfind("STUN server returned non-IPv6 address: 192.0.2.9:", 0), 0u) << a.error().what();
  EXPECT_FALSE(test::run(io, common::stun_query_ipv6(refusing.text)));
  auto b = test::run(io, common::stun_query_ipv6("127.0.0.1:3478"));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().what(), "Failed to resolve STUN ipv6 server address: 127.0.0.1:3478");
  auto c = test::run(io, common::stun_query_ipv6(plain.text));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->first.address(), asio::ip::make_address("2001:db8::7"));
}

TEST(StunIpv6Race, FirstAnswerIsCachedWithPortZero) {
  wyq_common::log::Capture logs;
  StunFixture silent("::1", "silent");
  StunFixture good("::1", "xor6", "2001:db8::5");
  use_servers({silent.text, "127.0.0.1:3478", good.text});
  asio::io_context io;
  test::run(io, common::stun_ipv6_query());
  ASSERT_TRUE(common::cached_public_ipv6());
  EXPECT_EQ(*common::cached_public_ipv6(), udp::endpoint(asio::ip::make_address("2001:db8::5"), 0));
  EXPECT_EQ(logs.count("Found public IPv6 address via STUN server " + good.text + ": [2001:db8::5]:0"), 1u);
}

TEST(StunIpv6Race, AllFailingOrSilentKeepsTheCache) {
  wyq_common::log::Capture logs;
  StunFixture v4("::1", "xor4", "192.0.2.9");
  use_servers({v4.text, "127.0.0.1:3478"});
  common::store_public_ipv6(udp::endpoint(asio::ip::make_address("2001:db8::1"), 999));
  asio::io_context io;
  test::run(io, common::stun_ipv6_query());
  EXPECT_EQ(logs.count("Failed to get public IPv6 address: Failed to resolve STUN ipv6 server address: 127.0.0.1:3478") +
                logs.count_containing("Failed to get public IPv6 address: STUN server returned non-IPv6 address"),
            1u);

  StunFixture silent("::1", "silent");
  common::set_ipv6_discovery_settings({.stun_servers = {silent.text}, .race_limit = std::chrono::milliseconds(200)});
  test::run(io, common::stun_ipv6_query());
  EXPECT_EQ(logs.count("No STUN server answered for IPv6 within 200ms"), 1u);
  EXPECT_EQ(*common::cached_public_ipv6(), udp::endpoint(asio::ip::make_address("2001:db8::1"), 0));
}

TEST(PublicIpv6Refresh, AtMostOncePerMinute) {
  StunFixture silent("::1", "silent");
  use_servers({silent.text}, std::chrono::milliseconds(100));
  asio::io_context io;
  auto run_refresh = [&] {
    return test::run(io, []() -> asio::awaitable<bool> {
      auto task = co_await common::get_public_ipv6();
      if (task) co_await task->wait();
      co_return task != nullptr;
    }());
  };
  EXPECT_TRUE(run_refresh());
  g_now += std::chrono::seconds(10);
  EXPECT_FALSE(run_refresh());
  g_now += std::chrono::seconds(50);
  EXPECT_TRUE(run_refresh());
}

// A session server refreshes from its loop of several threads: the answers and
// the failures come back on any of them while the race cancels the rest. An
// answer ends the race at once, never at its limit.
TEST(PublicIpv6Refresh, OnALoopOfSeveralThreadsTheRaceTakesTurns) {
  StunFixture first("::1", "xor6", "2001:db8::5");
  StunFixture second("::1", "xor6", "2001:db8::6");
  StunFixture v4("::1", "xor4", "192.0.2.9");
  test::ThreadedLoop loop;
  auto& io = loop.io();
  int rounds = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    use_servers({first.text, v4.text, second.text, "127.0.0.1:3478", first.text, second.text},
                std::chrono::milliseconds(2000));
    const auto began = std::chrono::steady_clock::now();
    std::promise<bool> refreshed;
    asio::co_spawn(
        io,
        []() -> asio::awaitable<bool> {
          auto task = co_await common::get_public_ipv6();
          if (task) co_await task->wait();
          co_return task != nullptr;
        },
        [&refreshed](std::exception_ptr e, bool ran) { refreshed.set_value(!e && ran); });
    const bool ended = refreshed.get_future().get();
    const auto took = std::chrono::steady_clock::now() - began;
    if (!ended || took > std::chrono::milliseconds(1000) || !common::cached_public_ipv6()) {
      ADD_FAILURE() << "round " << rounds << " ended " << ended << " after "
                    << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
      break;
    }
    ++rounds;
  }
  loop.drain();
  EXPECT_GT(rounds, 50);
}

TEST(PublicIpv6, GlobalUnicastRange) {
  for (const char* a : {"2001:db8::1", "2a00::1", "3fff::1"}) EXPECT_TRUE(common::is_global_unicast_v6(asio::ip::make_address(a))) << a;
  for (const char* a : {"::", "::1", "fe80::1", "fd00::1", "4000::1", "ff02::1", "1.2.3.4"}) {
    EXPECT_FALSE(common::is_global_unicast_v6(asio::ip::make_address(a))) << a;
  }
}

// Primes the refresh limit so the punch socket does not start one of its own.
void no_refresh_for_a_minute(asio::io_context& io) {
  use_servers({"[::1]:9"}, std::chrono::milliseconds(50));
  test::run(io, []() -> asio::awaitable<void> {
    auto task = co_await common::get_public_ipv6();
    if (task) co_await task->wait();
  }());
  common::set_ipv6_discovery_settings(
      {.stun_servers = {"[::1]:9"}, .race_limit = std::chrono::milliseconds(50), .now = [] { return g_now; }});
}

struct Reservation {
  std::shared_ptr<int> held = std::make_shared<int>(0);
};

TEST(Ipv6PunchSocket, EmptyCacheOffersNothingAndGivesTheReservationBack) {
  asio::io_context io;
  no_refresh_for_a_minute(io);  // also empties the cache
  auto [socket, bytes] = test::run(io, common::bind_ipv6_udp_socket());
  EXPECT_FALSE(socket);
  EXPECT_TRUE(bytes.empty());

  Reservation r;
  std::weak_ptr<int> alive = r.held;
  bool started = false;
  auto encoded = test::run(io, rendezvous_mediator::bind_ipv6_punch_socket(
                                      [held = std::move(r.held), &started](common::Ipv6PunchSocket) { started = true; }));
  EXPECT_TRUE(encoded.empty());
  EXPECT_FALSE(started);
  EXPECT_TRUE(alive.expired());
}

TEST(Ipv6PunchSocket, CachedAddressGivesABoundSocketAndItsEncodedAddress) {
  asio::io_context io;
  no_refresh_for_a_minute(io);
  common::store_public_ipv6(udp::endpoint(asio::ip::make_address("::1"), 0));
  auto [socket, bytes] = test::run(io, common::bind_ipv6_udp_socket());
  ASSERT_TRUE(socket);
  ASSERT_EQ(bytes.size(), 18u);
  const auto decoded = wyq_common::AddrMangle::decode(bytes);
  EXPECT_EQ(decoded.to_string(), "[::1]:" + std::to_string(socket->local_endpoint().port()));

  common::Ipv6PunchSocket handed;
  auto encoded = test::run(io, rendezvous_mediator::bind_ipv6_punch_socket(
                                      [&handed](common::Ipv6PunchSocket s) { handed = std::move(s); }));
  ASSERT_TRUE(handed);
  EXPECT_EQ(wyq_common::AddrMangle::decode(encoded).port, handed->local_endpoint().port());
}

TEST(Ipv6PunchSocket, ForeignCachedAddressFailsToBindWithAWarning) {
  wyq_common::log::Capture logs;
  asio::io_context io;
  no_refresh_for_a_minute(io);
  common::store_public_ipv6(udp::endpoint(asio::ip::make_address("2001:db8::77"), 0));
  Reservation r;
  std::weak_ptr<int> alive = r.held;
  auto encoded = test::run(io, rendezvous_mediator::bind_ipv6_punch_socket(
                                      [held = std::move(r.held)](common::Ipv6PunchSocket) {}));
  EXPECT_TRUE(encoded.empty());
  EXPECT_TRUE(alive.expired());
  EXPECT_EQ(logs.count_containing("Failed to create UDP socket for IPv6: "), 1u);
}

TEST(Ipv6PunchSocket, RefusalsWithoutReservationAreThrottled) {
  wyq_common::log::Capture logs;
  asio::io_context io;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(test::run(io, rendezvous_mediator::bind_ipv6_punch_socket(std::nullopt)).empty());
  EXPECT_EQ(logs.count("declined an IPv6 punch: 32 UDP punches already in flight"), 1u);
  EXPECT_EQ(logs.count_containing("declined an IPv6 punch"), 1u);
}

// Runs `argv` and waits; true when it exits with 0.
bool run_ok(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(PublicIpv6Refresh, LocalProbeFindsTheGlobalAddressOfANamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace with a global test address";
  if (::access("/usr/sbin/ip", X_OK) != 0) GTEST_SKIP() << "needs /usr/sbin/ip";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child owns a fresh namespace: its only route leaves from 2001:db8::1.
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    if (!run_ok({"/usr/sbin/ip", "link", "set", "lo", "up"}) ||
        !run_ok({"/usr/sbin/ip", "-6", "addr", "add", "2001:db8::1/64", "dev", "lo", "nodad"}) ||
        !run_ok({"/usr/sbin/ip", "-6", "route", "add", "default", "dev", "lo", "src", "2001:db8::1"})) {
      ::_exit(78);
    }
    common::Ipv6DiscoverySettings s;
    s.stun_servers = {"[::1]:9"};
    s.race_limit = std::chrono::milliseconds(100);
    common::set_ipv6_discovery_settings(s);
    // The parent's earlier tests may have refreshed within the minute: on the real
    // clock that refresh would hold this one back and leave their address cached.
    common::reset_public_ipv6_cache();
    common::get_public_ipv6_blocking();
    const auto got = common::cached_public_ipv6();
    ::_exit(got && *got == udp::endpoint(asio::ip::make_address("2001:db8::1"), 0) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 78) GTEST_SKIP() << "network namespaces unavailable here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
