// The NAT topology's WAN link as the end-to-end tests meet it: delayed, lossy,
// fast enough for a video stream, and gone without a trace afterwards. Needs root.

#include "nat_topology.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using test_support::NatTopology;
using Clock = std::chrono::steady_clock;

class NatTopologyLink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: network namespaces, nftables and taps";
  }
};

sockaddr_in wan_server(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, NatTopology::kWanServer, &a.sin_addr);
  return a;
}

// A socket bound to port 0 on the WAN server; its port.
int bound_on_wan(const NatTopology& t, int type, uint16_t& port) {
  const int fd = NatTopology::socket_in(t.wan(), AF_INET, type, 0);
  sockaddr_in a = wan_server(0);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// The link's helpers among this process's children, running or unreaped.
std::vector<std::string> children() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream f(e.path() / "stat");
    std::string stat;
    if (!std::getline(f, stat)) continue;
    const size_t open = stat.find('(');
    const size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid() &&
        (comm == "vde_switch" || comm == "wirefilter" || comm == "nsenter")) {
      out.push_back(comm);
    }
  }
  return out;
}

// Names starting with "ptn<pid>" in a directory.
std::vector<std::string> owned_by(const std::filesystem::path& dir, pid_t pid) {
  std::vector<std::string> out;
  const std::string prefix = "ptn" + std::to_string(pid);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    // "ptn12" must not claim "ptn123...".
    if (name.starts_with(prefix) && (name.size() == prefix.size() || !std::isdigit(name[prefix.size()]))) {
      out.push_back(name);
    }
  }
  return out;
}

TEST_F(NatTopologyLink, RoundTripsFromSiteAFollowTheDelay) {
  struct Case {
    int delay_ms;
    int jitter_ms;
    double min_at_least_ms;
    double min_below_ms;
  } const cases[] = {
      {0, 0, 0, 10},  // the plain veth
      {1, 0, 2, 50},  // the vde path at its smallest delay
      {20, 0, 40, 1e9},
      {20, 10, 20, 1e9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("delay " + std::to_string(c.delay_ms) + " ms, jitter " + std::to_string(c.jitter_ms) + " ms");
    NatTopology::Options o;
    o.delay_ms = c.delay_ms;
    o.jitter_ms = c.jitter_ms;
    NatTopology t(o);
    ASSERT_TRUE(t.ok());
    std::vector<double> rtts;
    for (uint16_t seq = 1; seq <= 20; ++seq) {
      const auto rtt = NatTopology::ping(t.site_a(), NatTopology::kWanServer, 5s, seq);
      if (rtt) rtts.push_back(static_cast<double>(rtt->count()) / 1000.0);
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(rtts.size(), 20u) << "a lossless link lost echoes";
    const auto [lo, hi] = std::minmax_element(rtts.begin(), rtts.end());
    std::cout << "[ measured ] delay " << c.delay_ms << "+" << c.jitter_ms << " ms each way: round trip min " << *lo
              << " ms, max " << *hi << " ms\n";
    EXPECT_GE(*lo, c.min_at_least_ms);
    EXPECT_LT(*lo, c.min_below_ms);
    // Two uniform draws per echo over a 20 ms range: twenty echoes do not all agree.
    if (c.jitter_ms > 0) {
      EXPECT_GE(*hi - *lo, 5.0);
    }
  }
}

// Each way on its own, by the one clock both ends share: the delay is not all on
// one direction of the round trip.
TEST_F(NatTopologyLink, TheDelayHoldsEachWay) {
  NatTopology::Options o;
  o.delay_ms = 20;
  NatTopology t(o);
  ASSERT_TRUE(t.ok());
  uint16_t port = 0;
  const int wan = bound_on_wan(t, SOCK_DGRAM, port);
  const int site = NatTopology::socket_in(t.site_a(), AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(wan, 0);
  ASSERT_GE(site, 0);
  const sockaddr_in to = wan_server(port);
  auto stamp = [] { return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count(); };
  auto receive = [](int fd, double& sent, sockaddr_in* from) {
    pollfd p{fd, POLLIN, 0};
    socklen_t len = sizeof(sockaddr_in);
    return ::poll(&p, 1, 2000) == 1 && ::recvfrom(fd, &sent, sizeof sent, 0, reinterpret_cast<sockaddr*>(from),
                                                  from ? &len : nullptr) == static_cast<ssize_t>(sizeof sent);
  };
  double up = 1e9, down = 1e9;
  for (int i = 0; i < 10; ++i) {
    double sent = stamp();
    ASSERT_EQ(::sendto(site, &sent, sizeof sent, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(sizeof sent));
    sockaddr_in from{};
    ASSERT_TRUE(receive(wan, sent, &from));
    up = std::min(up, stamp() - sent);
    sent = stamp();
    ASSERT_EQ(::sendto(wan, &sent, sizeof sent, 0, reinterpret_cast<const sockaddr*>(&from), sizeof from),
              static_cast<ssize_t>(sizeof sent));
    ASSERT_TRUE(receive(site, sent, nullptr));
    down = std::min(down, stamp() - sent);
  }
  ::close(wan);
  ::close(site);
  EXPECT_GE(up, 20.0);
  EXPECT_GE(down, 20.0);
  EXPECT_LT(up, 30.0);
  EXPECT_LT(down, 30.0);
}

TEST_F(NatTopologyLink, ADatagramFloodLosesAboutTheSetShare) {
  for (const int delay_ms : {0, 20}) {
    SCOPED_TRACE("delay " + std::to_string(delay_ms) + " ms");
    NatTopology::Options o;
    o.delay_ms = delay_ms;
    o.loss_pct = 10;
    NatTopology t(o);
    ASSERT_TRUE(t.ok());
    uint16_t port = 0;
    const int rx = bound_on_wan(t, SOCK_DGRAM, port);
    ASSERT_GE(rx, 0);
    const int rcvbuf = 4 << 20;
    ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    const int tx = NatTopology::socket_in(t.site_a(), AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(tx, 0);
    const sockaddr_in to = wan_server(port);
    constexpr int kSent = 500;
    for (int i = 0; i < kSent; ++i) {
      const std::string payload = "datagram " + std::to_string(i);
      ASSERT_GT(::sendto(tx, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
      if (i % 50 == 49) std::this_thread::sleep_for(5ms);  // paced, so that no queue drops for us
    }
    // The last ones are in flight for a delay at most: count until a second of quiet.
    int got = 0;
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      pollfd p{rx, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) break;
      char buf[64];
      if (::recv(rx, buf, sizeof buf, 0) > 0) ++got;
    }
    ::close(tx);
    ::close(rx);
    const double lost_pct = 100.0 * (kSent - got) / kSent;
    std::cout << "[ measured ] loss 10 % each way, delay " << delay_ms << " ms: " << lost_pct << " % of " << kSent
              << " datagrams lost\n";
    EXPECT_GE(lost_pct, 1.0);
    EXPECT_LE(lost_pct, 30.0);
  }
}

TEST_F(NatTopologyLink, TcpThroughTheDelayedLinkCarriesAVideoStream) {
  NatTopology::Options o;
  o.delay_ms = 20;
  NatTopology t(o);
  ASSERT_TRUE(t.ok());
  uint16_t port = 0;
  const int listener = bound_on_wan(t, SOCK_STREAM, port);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  const int client = NatTopology::socket_in(t.site_a(), AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  const sockaddr_in to = wan_server(port);
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
  const int server = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);

  constexpr size_t kTotal = 20u << 20;
  const auto start = Clock::now();
  std::thread sender([client] {
    const std::vector<char> block(64 << 10, 'v');
    for (size_t sent = 0; sent < kTotal;) {
      const ssize_t n = ::send(client, block.data(), std::min(block.size(), kTotal - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(client, SHUT_WR);
  });
  size_t received = 0;
  std::vector<char> buf(64 << 10);
  const timeval limit{60, 0};
  ::setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  for (ssize_t n; (n = ::recv(server, buf.data(), buf.size(), 0)) > 0;) received += static_cast<size_t>(n);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sender.join();
  ::close(client);
  ::close(server);
  ::close(listener);
  ASSERT_EQ(received, kTotal);
  const double mb_per_s = static_cast<double>(kTotal) / (1 << 20) / seconds;
  std::cout << "[ measured ] TCP through 20 ms each way: " << mb_per_s << " MB/s\n";
  // The screen's stream needs a few MB/s.
  EXPECT_GE(mb_per_s, 2.0);
}

TEST_F(NatTopologyLink, NothingOutlivesTheTopology) {
  // Left by a test process that died: a namespace and a switch directory.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  const std::string stale_ns = "ptn" + std::to_string(dead) + "a";
  // A topology that another test process starts meanwhile sweeps the same stale
  // names, and may take the namespace away while `ip` is still making it.
  bool added = false;
  for (int attempt = 0; attempt < 5 && !added; ++attempt)
    added = NatTopology::run({"/usr/sbin/ip", "netns", "add", stale_ns});
  ASSERT_TRUE(added);
  std::string stale_dir = (NatTopology::temp_root() / ("ptn" + std::to_string(dead) + "-vde.XXXXXX")).string();
  ASSERT_NE(::mkdtemp(stale_dir.data()), nullptr);
  std::ofstream(stale_dir + "/ctl") << "";

  {
    NatTopology::Options o;
    o.delay_ms = 5;
    o.loss_pct = 1;
    NatTopology t(o);
    ASSERT_TRUE(t.ok());
    EXPECT_FALSE(std::filesystem::exists("/var/run/netns/" + stale_ns));
    EXPECT_FALSE(std::filesystem::exists(stale_dir));
    std::vector<std::string> helpers = children();
    std::sort(helpers.begin(), helpers.end());
    EXPECT_EQ(helpers, (std::vector<std::string>{"vde_switch", "vde_switch", "vde_switch", "vde_switch", "wirefilter",
                                                 "wirefilter"}));
    EXPECT_EQ(owned_by(NatTopology::temp_root(), ::getpid()).size(), 1u);
  }
  EXPECT_TRUE(owned_by("/var/run/netns", ::getpid()).empty());
  EXPECT_TRUE(children().empty());  // neither running nor left unreaped
  EXPECT_TRUE(owned_by(NatTopology::temp_root(), ::getpid()).empty());
}

}  // namespace
