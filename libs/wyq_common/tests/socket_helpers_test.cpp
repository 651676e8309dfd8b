#include "asio_test_support.h"
#include "wyq_common/socket_helpers.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "wyq_common/config/config.h"
#include "wyq_common/socket_addr.h"
#include "wyq_common/tcp/bind.h"
#include "wyq_common/tcp/listener.h"

namespace {

using asio::ip::tcp;
using wyq_common::Result;

using test::run;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct TextCase {
  std::string text;
  bool expected;
};

TEST(IsIpStr, Table) {
  const TextCase cases[] = {
      {"10.0.0.1", true},
      {"10.0.0.1:80", true},
      {"255.255.255.255:65535", true},
      {"fe80::1", true},
      {"[fe80::1]:80", true},
      {"10.0.0.1:\u0668\u0660", true},  // \d is any decimal digit, here Arabic-Indic
      {"256.0.0.1", false},
      {"host:80", false},
      {"::1", false},
      {"[fe80::1]", false},
      {"", false},
      {"1.2.3", false},
      {"10.0.0.1:", false},
      {"10.0.0.1\n", false},  // "$" is the end of the text, not of a line
      {"fe80::1\n", false},
      {"10.0.0.1:8\xff", false},  // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(wyq_common::is_ip_str(c.text), c.expected) << c.text;
}

TEST(WithDefaultPort, Table) {
  struct Case {
    std::string address;
    int32_t port;
    std::string expected;
  };
  const Case cases[] = {
      {"1.2.3.4", 21116, "1.2.3.4:21116"},
      {"fe80::1", 21116, "[fe80::1]:21116"},
      {"example", 21116, "example:21116"},
      {"1.2.3.4:5", 21116, "1.2.3.4:5"},
      {"[fe80::1]:5", 21116, "[fe80::1]:5"},
      {"::1", 21116, "::1"},
      {"[::1]", 21116, "[::1]"},
      {"::1", 7, "::1"},
      {"example", -1, "example:-1"},
      {"", 80, ":80"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::with_default_port(c.address, c.port), c.expected) << c.address;
}

TEST(IsValidCustomId, Table) {
  const TextCase cases[] = {
      {"a12345", true},
      {"ab_cd-e", true},
      {"a" + repeat("1", 15), true},
      {"a1234", false},
      {"1abcde", false},
      {"a" + repeat("1", 16), false},
      {"-abcde", false},
      {"a123 45", false},
      {"a12345\n", false},
      {"", false},
      // Counted in characters: 6 characters, 7 bytes; and 16 characters, 31 bytes.
      {"a\u00e91234", true},
      {"a" + repeat("\u00e9", 15), true},
      {"a" + repeat("\u00e9", 16), false},
      {"\u00e912345", false},  // the first character must be an ASCII letter
      {"a\u0661\u0662\u0663\u0664\u0665", true},
      {"a1234\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wyq_common::is_valid_custom_id(c.text), c.expected) << c.text;
}

TEST(XorshiftRand15, MixesTheClockInThirtyTwoBits) {
  using wyq_common::detail::xorshift15_of;
  EXPECT_EQ(xorshift15_of(0, 0), 0u);
  EXPECT_EQ(xorshift15_of(1, 0), 32660u);
  EXPECT_EQ(xorshift15_of(1'700'000'000, 123'456'789), 9167u);
  for (int i = 0; i < 1000; ++i) EXPECT_LE(wyq_common::xorshift_rand15(), 32767u);
}

TEST(HelpLinks, OnlyTheTwoNames) {
  EXPECT_EQ(wyq_common::HELP_LINKS().size(), 2u);
  auto home = wyq_common::help_link("tarnovel docs home");
  auto x11 = wyq_common::help_link("tarnovel docs x11-required");
  ASSERT_TRUE(home && x11);
  EXPECT_TRUE(home->starts_with("https://"));
  EXPECT_TRUE(x11->starts_with("https://"));
  EXPECT_NE(*home, *x11);
  EXPECT_FALSE(wyq_common::help_link("Tarnovel docs home"));
  EXPECT_FALSE(wyq_common::help_link("tarnovel docs"));
  EXPECT_FALSE(wyq_common::help_link(""));
}

TEST(IsIncomingOnly, OnlyTheExactValue) {
  auto& fixed = wyq_common::config::FIXED_SETTINGS();
  fixed.clear();
  EXPECT_FALSE(wyq_common::config::is_incoming_only());
  for (const char* other : {"outgoing", "Incoming", "incoming ", ""}) {
    fixed.set("conn-type", other);
    EXPECT_FALSE(wyq_common::config::is_incoming_only()) << other;
  }
  fixed.set("conn-type", "incoming");
  EXPECT_TRUE(wyq_common::config::is_incoming_only());
  fixed.clear();
}

TEST(SplitHostPort, Table) {
  using wyq_common::socket_client::split_host_port;
  using HostPort = std::pair<std::string, std::string>;
  EXPECT_EQ(split_host_port("example.com:80").value(), HostPort("example.com", "80"));
  EXPECT_EQ(split_host_port("[fe80::1]:5").value(), HostPort("fe80::1", "5"));
  EXPECT_EQ(split_host_port("fe80::1:5").value(), HostPort("fe80::1", "5"));
  for (const char* bad : {"example", "", ":80", "[fe80::1]", "[fe80::1]5", "[]:5"})
    EXPECT_EQ(split_host_port(bad).error().what(), "invalid socket address") << bad;
  for (const char* bad : {"h:", "h:65536", "h:8x", "h:-1", "h:123456", "h:+80"})
    EXPECT_EQ(split_host_port(bad).error().what(), "invalid port value") << bad;
  EXPECT_EQ(split_host_port("h:65535").value().second, "65535");
}

TEST(WildcardDns, HostTextAndFirstIpv6) {
  using namespace wyq_common::socket_client;
  EXPECT_EQ(wildcard_dns_host(asio::ip::make_address_v4("192.0.2.1")),
            "192.0.2.1." + std::string(kWildcardDnsDomain));
  const std::vector<tcp::endpoint> answer = {
      {asio::ip::make_address("192.0.2.1"), 0},
      {asio::ip::make_address("64:ff9b::c000:201"), 0},
      {asio::ip::make_address("2001:db8::1"), 0},
  };
  EXPECT_EQ(first_ipv6(answer, 21116).value(), tcp::endpoint(asio::ip::make_address("64:ff9b::c000:201"), 21116));
  auto none = first_ipv6({answer[0]}, 21116);
  EXPECT_EQ(none.error().what(), "Failed to get ipv6 from " + std::string(kWildcardDnsDomain));
  EXPECT_FALSE(first_ipv6({}, 1));
}

TEST(WildcardDns, RefusesAnIpv6Input) {
  asio::io_context io;
  auto r = run(io, wyq_common::socket_client::resolve_ipv6_via_dns({asio::ip::make_address("::1"), 80}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "Not an IPv4 address: ::1");
}

TEST(LookupHost, NumericAndBracketed) {
  asio::io_context io;
  auto v4 = run(io, wyq_common::socket_client::lookup_host("127.0.0.1:80"));
  ASSERT_TRUE(v4) << v4.error().what();
  ASSERT_EQ(v4->size(), 1u);
  EXPECT_EQ(v4->front(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 80));
  auto v6 = run(io, wyq_common::socket_client::lookup_host("[::1]:81"));
  ASSERT_TRUE(v6) << v6.error().what();
  EXPECT_EQ(v6->front(), tcp::endpoint(asio::ip::make_address("::1"), 81));
  EXPECT_EQ(run(io, wyq_common::socket_client::lookup_host("127.0.0.1")).error().what(), "invalid socket address");
}

// A name server that never answers, in a namespace of the child's own: the loop
// that asked is destroyed while the look-up hangs, and must not wait for it.
int child_destroys_loop_during_hanging_lookup() {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return 10;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
  char conf[] = "/tmp/pt-resolv-XXXXXX";
  const int fd = ::mkstemp(conf);
  const std::string text = "nameserver 127.0.0.1\noptions timeout:3 attempts:1\n";
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 12;
  ::close(fd);
  const bool mounted = ::mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  ::unlink(conf);
  if (!mounted) return 13;
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  const int ctl = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (ctl < 0 || ::ioctl(ctl, SIOCGIFFLAGS, &lo) != 0) return 14;
  lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
  if (::ioctl(ctl, SIOCSIFFLAGS, &lo) != 0) return 14;
  const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (silent < 0 || ::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return 15;

  auto io = std::make_unique<asio::io_context>();
  bool answered = false;
  asio::co_spawn(
      *io,
      [&]() -> asio::awaitable<void> {
        (void)co_await wyq_common::socket_client::lookup_host("hangs.example.invalid:80");
        answered = true;
      },
      asio::detached);
  io->run_for(std::chrono::milliseconds(300));
  if (answered) return 16;
  const auto t0 = std::chrono::steady_clock::now();
  io.reset();
  return std::chrono::steady_clock::now() - t0 < std::chrono::seconds(1) ? 0 : 17;
}

TEST(LookupHost, AHangingNameServerDoesNotHoldTheEndOfTheLoop) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount and network namespace";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(child_destroys_loop_during_hanging_lookup());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // 10-15: the namespace could not be set up; 16: the look-up did not hang; 17: the end waited for it.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(LookupHost, ANameStillResolves) {
  asio::io_context io;
  auto r = run(io, wyq_common::socket_client::lookup_host("localhost:80"));
  ASSERT_TRUE(r) << r.error().what();
  ASSERT_FALSE(r->empty());
  EXPECT_TRUE(r->front().address().is_loopback());
  EXPECT_EQ(r->front().port(), 80);
}

TEST(ListenReuse, TwiceOnOneAddress) {
  asio::io_context io;
  auto first = run(io, wyq_common::tcp::listen_reuse("127.0.0.1:0"));
  ASSERT_TRUE(first) << first.error().what();
  const auto port = first->local_endpoint().port();
  ASSERT_NE(port, 0);
  auto second = run(io, wyq_common::tcp::listen_reuse("127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(second) << second.error().what();
  EXPECT_EQ(second->local_endpoint().port(), port);
  EXPECT_TRUE(first->is_open());
}

TEST(NewListener, PortZeroEitherWay) {
  asio::io_context io;
  for (bool reuse : {false, true}) {
    auto text = run(io, wyq_common::tcp::new_listener(std::string("127.0.0.1:0"), reuse));
    ASSERT_TRUE(text) << text.error().what();
    EXPECT_NE(text->local_endpoint().port(), 0);
    auto ep = run(io, wyq_common::tcp::new_listener(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), reuse));
    ASSERT_TRUE(ep) << ep.error().what();
    EXPECT_NE(ep->local_endpoint().port(), 0);
    EXPECT_EQ(ep->local_endpoint().address(), asio::ip::make_address("127.0.0.1"));
  }
}

TEST(NewListener, PlainBindOnAHeldPortFails) {
  asio::io_context io;
  auto held = run(io, wyq_common::tcp::listen_reuse("127.0.0.1:0"));
  ASSERT_TRUE(held);
  auto again = run(io, wyq_common::tcp::new_listener(held->local_endpoint(), false));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().what(), std::error_code(EADDRINUSE, std::system_category()).message());
  auto bad = run(io, wyq_common::tcp::new_listener(std::string("127.0.0.1:99999"), true));
  EXPECT_EQ(bad.error().what(), "invalid port value");
}

TEST(NewListener, SharesThePortOfAnOutgoingSocket) {
  asio::io_context io;
  tcp::acceptor server(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto out = wyq_common::tcp::bind_tcp_socket(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(out) << out.error().message();
  out->connect(server.local_endpoint());
  const auto local = out->local_endpoint();

  auto listener = run(io, wyq_common::tcp::new_listener(local, true));
  ASSERT_TRUE(listener) << listener.error().what();
  EXPECT_EQ(listener->local_endpoint(), local);

  // The shared port really accepts.
  tcp::socket client(io);
  client.connect(local);
  tcp::socket accepted(io);
  listener->accept(accepted);
  EXPECT_EQ(accepted.remote_endpoint(), client.local_endpoint());
}

TEST(BindTcpSocket, FailureIsReturned) {
  asio::io_context io;
  // 192.0.2.1 (TEST-NET-1) is on no local interface.
  auto r = wyq_common::tcp::bind_tcp_socket(io.get_executor(), {asio::ip::make_address("192.0.2.1"), 0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::error_code(EADDRNOTAVAIL, std::system_category()));
}

TEST(NewUdpFor, BindsTheUnspecifiedAddressOfTheFamily) {
  asio::io_context io;
  auto v4 = run(io, wyq_common::socket_client::new_udp_for("127.0.0.1:9"));
  ASSERT_TRUE(v4) << v4.error().what();
  EXPECT_EQ(v4->second, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 9));
  EXPECT_EQ(v4->first->local_endpoint().address(), asio::ip::make_address("0.0.0.0"));
  EXPECT_NE(v4->first->local_endpoint().port(), 0);

  auto v6 = run(io, wyq_common::socket_client::new_udp_for("[::1]:9"));
  ASSERT_TRUE(v6) << v6.error().what();
  EXPECT_EQ(v6->first->local_endpoint().address(), asio::ip::make_address("::"));

  EXPECT_EQ(run(io, wyq_common::socket_client::new_udp_for("no-port")).error().what(), "invalid socket address");
}

TEST(ProbeTargetAddr, ReturnsTheAcceptingAddress) {
  asio::io_context io;
  tcp::acceptor server(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = server.local_endpoint().port();
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto r = run(io, wyq_common::socket_client::probe_target_addr(host + ":" + std::to_string(port)));
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(*r, server.local_endpoint()) << host;
  }
}

TEST(ProbeTargetAddr, NoListenerFallsBackToTheLookup) {
  asio::io_context io;
  // A port nobody listens on: reserve it, then free it.
  uint16_t port = 0;
  {
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  const auto started = std::chrono::steady_clock::now();
  auto r = run(io, wyq_common::socket_client::probe_target_addr("127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(*r, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // A refused connection does not wait for the probe's deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
  EXPECT_EQ(run(io, wyq_common::socket_client::probe_target_addr("nowhere")).error().what(),
            "invalid socket address");
}

}  // namespace
