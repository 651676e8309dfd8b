#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "lan_discovery/lan.h"
#include "rendezvous.pb.h"
#include "temp_home.h"
#include "wyq_common/config/config.h"

namespace {

using wyq_common::config::Config;
using Clock = std::chrono::steady_clock;

std::string ping(const std::string& cmd, const std::string& id) {
  wyq::RendezvousMessage m;
  m.mutable_peer_discovery()->set_cmd(cmd);
  m.mutable_peer_discovery()->set_id(id);
  return m.SerializeAsString();
}

class LanDiscovery : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    own_id_ = Config::get_id();
  }
  void TearDown() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (sender_ >= 0) ::close(sender_);
    TempHome::TearDown();
  }

  // With `at_port`, the listener binds there and start() does not wait for it.
  void start(std::function<std::vector<net_helpers::Interface>()> interfaces = net_helpers::list_interfaces,
             uint16_t at_port = 0) {
    lan::ListenerParams p;
    p.bind = asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), at_port);
    p.stop = [this] { return stop_.load(); };
    p.on_started = [this](const asio::ip::udp::endpoint& ep) { bound_.set_value(ep.port()); };
    p.interfaces = std::move(interfaces);
    p.hostname = [] { return std::string("mybox"); };
    p.username = [] { return std::string("alice"); };
    p.recv_timeout = std::chrono::milliseconds(50);
    auto port = bound_.get_future();
    thread_ = std::thread([p = std::move(p)]() mutable { ASSERT_TRUE(lan::listen(std::move(p))); });
    port_ = at_port ? at_port : port.get();
    sender_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(sender_, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  }

  void send(const std::string& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port_);
    ASSERT_EQ(::sendto(sender_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(bytes.size()));
  }

  // Every answer arriving within `ms`.
  std::vector<wyq::PeerDiscovery> answers(int ms) {
    std::vector<wyq::PeerDiscovery> out;
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) break;
      pollfd pfd{sender_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) break;
      char buf[4096];
      const ssize_t n = ::recv(sender_, buf, sizeof buf, 0);
      if (n < 0) break;
      wyq::RendezvousMessage m;
      EXPECT_TRUE(m.ParseFromArray(buf, static_cast<int>(n)));
      EXPECT_TRUE(m.has_peer_discovery());
      out.push_back(m.peer_discovery());
    }
    return out;
  }

  // Whether a socket of ours may take 127.0.0.1:`port` (nobody holds it).
  static bool udp_port_free(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    ::close(fd);
    return free;
  }
  static bool port_freed(uint16_t port) {
    for (const auto until = Clock::now() + std::chrono::seconds(3); Clock::now() < until;) {
      if (udp_port_free(port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string own_id_;
  std::promise<uint16_t> bound_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  uint16_t port_ = 0;
  int sender_ = -1;
};

TEST_F(LanDiscovery, PingFromLoopbackGetsPongWithTheDeviceFields) {
  start();
  send(ping("ping", "123456789"));
  auto got = answers(1000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].cmd(), "pong");
  EXPECT_EQ(got[0].id(), own_id_);
  EXPECT_EQ(got[0].username(), "alice");
  EXPECT_EQ(got[0].hostname(), "mybox");
  EXPECT_EQ(got[0].platform(), "Linux");
  EXPECT_EQ(got[0].misc(), "");
  // The loopback interface that faces the asker has no hardware address.
  EXPECT_EQ(got[0].mac(), "");
}

TEST_F(LanDiscovery, AnswersOnlyExactPingsFromOthersWhileEnabled) {
  struct Case {
    std::string option;
    std::string cmd;
    bool own_id;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"", "ping", false, true},    {"Y", "ping", false, true}, {"n", "ping", false, true},
      {"N", "ping", false, false},  {"", "Ping", false, false}, {"", "ping ", false, false},
      {"", "pong", false, false},   {"", "ping", true, false},
  };
  start();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Config::set_option("enable-lan-discovery", cases[i].option);
    send(ping(cases[i].cmd, cases[i].own_id ? own_id_ : ""));
    EXPECT_EQ(answers(cases[i].answered ? 1000 : 300).size(), cases[i].answered ? 1u : 0u);
  }
  // Not a rendezvous message at all, or another member.
  send("\xff\xff\xff");
  wyq::RendezvousMessage other;
  other.mutable_online_request()->set_id("x");
  send(other.SerializeAsString());
  EXPECT_TRUE(answers(300).empty());
}

// Switched off, discovery holds no port at all; switched on, it takes its port
// and answers, and lets it go again when switched off.
TEST_F(LanDiscovery, NoSocketIsBoundWhileDiscoveryIsOff) {
  uint16_t port = 0;
  {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len), 0);
    port = ntohs(at.sin_port);
    ::close(fd);
  }
  Config::set_option("enable-lan-discovery", "N");
  start(net_helpers::list_interfaces, port);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(udp_port_free(port)) << "the listener bound its port although discovery is off";
  // Probing by binding would race the listener's own bind: pings tell when it is up.
  const auto answered_soon = [this] {
    for (int i = 0; i < 30; ++i) {
      send(ping("ping", "someone"));
      if (!answers(100).empty()) return true;
    }
    return false;
  };
  Config::set_option("enable-lan-discovery", "");
  EXPECT_TRUE(answered_soon());
  Config::set_option("enable-lan-discovery", "N");
  EXPECT_TRUE(port_freed(port));
  Config::set_option("enable-lan-discovery", "Y");
  EXPECT_TRUE(answered_soon()) << "switched on again, it answers at the same port";
}

TEST_F(LanDiscovery, SenderOutsideTheLocalSubnetsGetsNothing) {
  start([] {
    net_helpers::Interface eth{"eth0", {{asio::ip::make_address("10.1.2.3"), asio::ip::make_address("255.255.255.0")}},
                               std::array<uint8_t, 6>{2, 0, 0, 0, 0, 1}};
    return std::vector<net_helpers::Interface>{eth};
  });
  send(ping("ping", "someone"));
  EXPECT_TRUE(answers(300).empty());
}

TEST_F(LanDiscovery, FloodOfPingsGetsAFewAnswersPerSecond) {
  start();
  for (int i = 0; i < 20; ++i) send(ping("ping", "someone"));
  EXPECT_EQ(answers(500).size(), lan::kMaxAnswersPerSecond);
}

TEST(LanAnswerLimiter, CountsPerSenderInOneSecondWindows) {
  lan::AnswerLimiter limiter;
  const auto a = asio::ip::make_address("192.168.1.5"), b = asio::ip::make_address("192.168.1.6");
  const auto t0 = Clock::now();
  for (uint32_t i = 0; i < lan::kMaxAnswersPerSecond; ++i) EXPECT_TRUE(limiter.allow(a, t0));
  EXPECT_FALSE(limiter.allow(a, t0 + std::chrono::milliseconds(999)));
  EXPECT_TRUE(limiter.allow(b, t0));
  EXPECT_TRUE(limiter.allow(a, t0 + std::chrono::seconds(1)));
}

TEST(LanAnswerLimiter, ManySendersFillTheTableThenOldOnesMakeRoom) {
  lan::AnswerLimiter limiter;
  const auto t0 = Clock::now();
  for (uint32_t i = 0; i < lan::kMaxTrackedSenders; ++i) {
    ASSERT_TRUE(limiter.allow(asio::ip::address_v4(0x0a000000u + i), t0));
  }
  const auto late = asio::ip::address_v4(0x0b000000u);
  EXPECT_FALSE(limiter.allow(late, t0));
  EXPECT_TRUE(limiter.allow(late, t0 + std::chrono::seconds(1)));
}

TEST(LanHostName, LowerCaseAndLocalhostHidden) {
  EXPECT_EQ(lan::normalize_hostname("MyBox"), "mybox");
  EXPECT_EQ(lan::normalize_hostname("LocalHost"), "unknown");
  EXPECT_EQ(lan::normalize_hostname(std::nullopt), "unknown");
  EXPECT_EQ(lan::normalize_hostname(std::string("bad\xff")), "unknown");
  EXPECT_EQ(lan::normalize_hostname("Über-PC"), "Über-pc");
}

TEST(LanInterfaces, SubnetAndMacLookups) {
  const std::vector<net_helpers::Interface> ifs = {
      {"lo", {{asio::ip::make_address("127.0.0.1"), asio::ip::make_address("255.0.0.0")}}, std::nullopt},
      {"tun0", {{asio::ip::make_address("10.8.0.2"), asio::ip::make_address("255.255.255.0")}}, std::nullopt},
      {"eth0",
       {{asio::ip::make_address("192.168.1.10"), asio::ip::make_address("255.255.255.0")},
        {asio::ip::make_address("fe80::1"), asio::ip::make_address("ffff:ffff:ffff:ffff::")}},
       std::array<uint8_t, 6>{0xaa, 0xbb, 0x0c, 0x01, 0x02, 0xff}},
  };
  struct Case {
    const char* addr;
    bool local;
  };
  for (const Case& c : std::vector<Case>{{"127.5.5.5", true},
                                         {"192.168.1.200", true},
                                         {"192.168.2.1", false},
                                         {"::ffff:192.168.1.7", true},
                                         {"fe80::abcd", true},
                                         {"2001:db8::1", false},
                                         {"8.8.8.8", false}}) {
    EXPECT_EQ(net_helpers::in_local_subnet(asio::ip::make_address(c.addr), ifs), c.local) << c.addr;
  }
  EXPECT_EQ(net_helpers::mac_for_local_addr(asio::ip::make_address("192.168.1.10"), ifs), "aa:bb:0c:01:02:ff");
  EXPECT_EQ(net_helpers::mac_for_local_addr(asio::ip::make_address("10.8.0.2"), ifs), "");
  EXPECT_EQ(net_helpers::mac_for_local_addr(asio::ip::make_address("192.168.1.11"), ifs), "");
}

TEST(LanInterfaces, TheSystemListsLoopback) {
  const auto ifs = net_helpers::list_interfaces();
  EXPECT_TRUE(net_helpers::in_local_subnet(asio::ip::make_address("127.0.0.1"), ifs));
}

}  // namespace
