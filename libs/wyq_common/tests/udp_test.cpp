// The framed UDP socket, directly and through a real SOCKS5 server's UDP relay.

// g++ 12 misreads the coroutine frame's own operator new/delete pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "held_port.h"
#include "wyq_common/udp/udp.h"

extern char** environ;

namespace {

using wyq_common::udp::Bytes;
using wyq_common::udp::FramedSocket;
using wyq_common::udp::TargetAddr;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

#define CO_ASSERT_TRUE(c)                  \
  do {                                     \
    const bool ok_ = static_cast<bool>(c); \
    EXPECT_TRUE(ok_) << #c;                \
    if (!ok_) co_return;                   \
  } while (0)

void run(asio::io_context& io, std::function<asio::awaitable<void>()> body) {
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    done = true;
    error = e;
  });
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!done && std::chrono::steady_clock::now() < until) io.run_for(50ms);
  ASSERT_TRUE(done) << "timed out";
  if (error) std::rethrow_exception(error);
}

// A schema message as the send template sees it.
struct FakeMessage {
  Bytes bytes;
  size_t compute_size() const { return bytes.size(); }
  void write_to(uint8_t* out) const { std::copy(bytes.begin(), bytes.end(), out); }
};

asio::ip::udp::endpoint ep(const char* ip, uint16_t port) { return {asio::ip::make_address(ip), port}; }

TEST(Socks5UdpHeader, EncodesEachAddressKind) {
  struct Case {
    TargetAddr target;
    Bytes want;
  };
  const Case cases[] = {
      {TargetAddr::ip(ep("1.2.3.4", 0x1234)), {0, 0, 0, 1, 1, 2, 3, 4, 0x12, 0x34}},
      {TargetAddr::ip(ep("::1", 80)), {0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}},
      {TargetAddr::name("ab.c", 21116), {0, 0, 0, 3, 4, 'a', 'b', '.', 'c', 0x52, 0x7c}},
  };
  for (const auto& c : cases) {
    const auto header = wyq_common::udp::socks5_udp_header(c.target);
    ASSERT_TRUE(header) << c.target.to_string();
    EXPECT_EQ(*header, c.want) << c.target.to_string();
    Bytes datagram = *header;
    datagram.push_back(0xEE);
    const auto parsed = wyq_common::udp::parse_socks5_udp(datagram);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->source, c.target);
    ASSERT_EQ(parsed->payload.size(), 1u);
    EXPECT_EQ(parsed->payload[0], 0xEE);
  }
  EXPECT_FALSE(wyq_common::udp::socks5_udp_header(TargetAddr::name(std::string(256, 'a'), 1)));
}

TEST(Socks5UdpHeader, RefusesMalformedDatagrams) {
  const Bytes bad[] = {
      {},
      {0, 0, 0},
      {0, 0, 1, 1, 1, 2, 3, 4, 0, 1},  // a fragment
      {0, 1, 0, 1, 1, 2, 3, 4, 0, 1},  // reserved bits set
      {0, 0, 0, 1, 1, 2, 3, 4, 0},     // port cut short
      {0, 0, 0, 4, 1, 2, 3},           // address cut short
      {0, 0, 0, 3, 5, 'a', 'b', 0, 1},  // name longer than the datagram
      {0, 0, 0, 2, 1, 2, 3, 4, 0, 1},   // unknown address type
  };
  for (const auto& d : bad) EXPECT_FALSE(wyq_common::udp::parse_socks5_udp(d)) << d.size();
  // The header alone is a datagram with an empty payload.
  const auto empty = wyq_common::udp::parse_socks5_udp(Bytes{0, 0, 0, 1, 1, 2, 3, 4, 0, 1});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->payload.empty());
}

TEST(FramedSocketDirect, OneMessagePerDatagramBothWays) {
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    const std::string any_port = "127.0.0.1:0";
    auto a = co_await FramedSocket::bind(any_port, true, 1 << 20);
    auto b = co_await FramedSocket::bind(ep("127.0.0.1", 0), false, 0);
    CO_ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->is_proxy());
    const auto b_addr = TargetAddr::ip(b->local_addr());
    const FakeMessage one{{1, 2, 3}}, empty;
    EXPECT_TRUE(co_await a->send(one, b_addr));
    // An empty encoding is an empty datagram.
    EXPECT_TRUE(co_await a->send(empty, b_addr));
    auto first = co_await b->next();
    CO_ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->payload, (Bytes{1, 2, 3}));
    EXPECT_EQ((*first)->source, TargetAddr::ip(a->local_addr()));
    auto second = co_await b->next();
    CO_ASSERT_TRUE(second && *second);
    EXPECT_TRUE((*second)->payload.empty());
    // Without a proxy, names are resolved by the caller.
    const auto name = TargetAddr::name("localhost", b->local_addr().port());
    const Bytes byte{1};
    auto named = co_await a->send_bytes(byte, name);
    EXPECT_FALSE(named);
  });
}

TEST(FramedSocketDirect, BindErrors) {
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    const std::string any_port = "127.0.0.1:0", junk_text = "no-port-here";
    auto taken = co_await FramedSocket::bind(any_port, false, 0);
    CO_ASSERT_TRUE(taken);
    const auto port = taken->local_addr().port();
    auto again = co_await FramedSocket::bind(ep("127.0.0.1", port), false, 0);
    EXPECT_FALSE(again);
    auto junk = co_await FramedSocket::bind(junk_text, false, 0);
    EXPECT_FALSE(junk);
  });
}

TEST(FramedSocketDirect, UnspecifiedIpv6WithAPortAlsoServesIpv4) {
  asio::io_context io;
  uint16_t port = 0;
  {
    asio::ip::udp::socket probe(io, ep("::", 0));
    port = probe.local_endpoint().port();
  }
  run(io, [&]() -> asio::awaitable<void> {
    auto s = co_await FramedSocket::bind(ep("::", port), false, 0);
    CO_ASSERT_TRUE(s);
    asio::ip::udp::socket v4(io, ep("127.0.0.1", 0));
    v4.send_to(asio::buffer(Bytes{7}), ep("127.0.0.1", port));
    auto got = co_await s->next();
    CO_ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->payload, Bytes{7});
  });
}

// ---- through dante ----

constexpr const char* kDanted = "/usr/sbin/danted";

class Dante : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kDanted, X_OK) != 0) GTEST_SKIP() << kDanted << " not installed (Debian package dante-server)";
    std::string tmpl = (fs::temp_directory_path() / "pt-dante-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    port_ = static_cast<uint16_t>(held_.port());
    const fs::path conf = dir_ / "danted.conf";
    std::ofstream(conf) << "logoutput: " << (dir_ / "danted.log").string() << "\n"
                        << "internal: 127.0.0.1 port = " << port_ << "\n"
                        << "external: 127.0.0.1\n"
                        << "clientmethod: none\n"
                        << "socksmethod: none\n"
                        << (::geteuid() == 0 ? "user.privileged: root\nuser.unprivileged: nobody\n" : "")
                        << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                        << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: udpassociate udpreply }\n";
    const std::string conf_text = conf.string();
    const std::string pid_text = (dir_ / "danted.pid").string();
    std::vector<std::string> args = {kDanted, "-f", conf_text, "-p", pid_text, "-N", "1"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&pid_, kDanted, nullptr, nullptr, argv.data(), environ), 0);
    // Wait until it listens.
    for (int i = 0; i < 100; ++i) {
      asio::io_context io;
      asio::ip::tcp::socket s(io);
      std::error_code ec;
      s.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
      if (!ec) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the SOCKS5 server did not start";
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  std::string proxy() const { return "127.0.0.1:" + std::to_string(port_); }

  fs::path dir_;
  test::HeldTcpPort held_;  // until danted listens there
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(Dante, DatagramsTravelThroughTheUdpAssociation) {
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    const std::string local = "127.0.0.1:0", user = " ", password;
    auto s = co_await FramedSocket::new_proxy(proxy(), local, user, password, 5000);
    CO_ASSERT_TRUE(s);
    EXPECT_TRUE(s->is_proxy());
    CO_ASSERT_TRUE(s->relay_addr());
    // A plain UDP peer that answers each datagram with its bytes reversed.
    asio::ip::udp::socket peer(io, ep("127.0.0.1", 0));
    const auto peer_addr = TargetAddr::ip(peer.local_endpoint());
    const FakeMessage message{{1, 2, 3, 4}};
    EXPECT_TRUE(co_await s->send(message, peer_addr));
    Bytes buf(2048);
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await peer.async_receive_from(asio::buffer(buf), from,
                                                    asio::experimental::as_tuple(asio::use_awaitable));
    CO_ASSERT_TRUE(!ec);
    // The relay took off the header: the peer sees the message alone, from the relay.
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(from.address(), asio::ip::make_address("127.0.0.1"));
    peer.send_to(asio::buffer(Bytes{4, 3, 2, 1}), from);
    auto back = co_await s->next();
    CO_ASSERT_TRUE(back && *back);
    EXPECT_EQ((*back)->payload, (Bytes{4, 3, 2, 1}));
    EXPECT_EQ((*back)->source, peer_addr);
  });
}

TEST_F(Dante, UserNameAuthenticationIsOfferedWhenConfigured) {
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    // This server accepts no authentication method but "none".
    const std::string local = "127.0.0.1:0", user = "user", password = "secret";
    auto s = co_await FramedSocket::new_proxy(proxy(), local, user, password, 5000);
    CO_ASSERT_TRUE(!s);
    EXPECT_EQ(s.error().what(), "socks5 proxy: no acceptable authentication method");
  });
}

TEST(FramedSocketProxy, SilentProxyRunsIntoTheTimeOut) {
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket held(io);
  silent.async_accept(held, [](std::error_code) {});
  const std::string proxy = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  run(io, [&]() -> asio::awaitable<void> {
    const std::string local = "127.0.0.1:0", none;
    auto s = co_await FramedSocket::new_proxy(proxy, local, none, none, 200);
    CO_ASSERT_TRUE(!s);
    EXPECT_EQ(s.error().what(), "deadline has elapsed");
  });
}

}  // namespace
