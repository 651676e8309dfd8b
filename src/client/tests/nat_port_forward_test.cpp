// `--port-forward` of the built viewer to the built `--server` behind real NAT
// routers (tests/support/nat_topology.h): local clients in site A echo through the
// forward to a target beside the device in site B. Needs root.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "nat_box.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::Viewer;
using test_support::NatTopology;

constexpr const char* kPassword = "Nat-Forward-7qd";
// The site's namespace is fresh: no one else holds this port there.
constexpr uint16_t kLocalPort = 40022;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A TCP echo on 127.0.0.1 of a namespace: every connection gets back what it sends.
class EchoTarget {
 public:
  explicit EchoTarget(const std::string& ns) {
    fd_ = NatTopology::socket_in(ns, AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(a.sin_port);
    if (ok_) acceptor_ = std::thread([this] { serve(); });
  }
  ~EchoTarget() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : workers_) t.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  size_t accepted() const { return accepted_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      workers_.emplace_back([c] {
        std::vector<char> buf(1 << 16);
        for (ssize_t n; (n = ::read(c, buf.data(), buf.size())) > 0;) {
          for (ssize_t off = 0; off < n;) {
            const ssize_t w = ::write(c, buf.data() + off, static_cast<size_t>(n - off));
            if (w <= 0) break;
            off += w;
          }
        }
        ::close(c);
      });
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

// One local client of the forward: sends `size` random bytes while reading the echo,
// then compares the SHA-256 of both ways.
struct EchoRun {
  bool connected = false;
  size_t received = 0;
  std::vector<uint8_t> sent_digest, got_digest;
};

EchoRun echo_through(const std::string& ns, uint16_t port, size_t size, uint64_t seed) {
  EchoRun r;
  const int fd = NatTopology::socket_in(ns, AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return r;
  const sockaddr_in a = loopback(port);
  r.connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  if (!r.connected) {
    ::close(fd);
    return r;
  }
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  crypto_hash_sha256_state sent, got;
  crypto_hash_sha256_init(&sent);
  crypto_hash_sha256_init(&got);
  std::thread writer([&] {
    std::mt19937_64 gen(seed);
    std::vector<uint64_t> chunk(4096);
    for (size_t left = size; left > 0;) {
      for (auto& w : chunk) w = gen();
      const size_t n = std::min(left, chunk.size() * sizeof(uint64_t));
      const auto* p = reinterpret_cast<const unsigned char*>(chunk.data());
      crypto_hash_sha256_update(&sent, p, n);
      for (size_t off = 0; off < n;) {
        const ssize_t w = ::write(fd, p + off, n - off);
        if (w <= 0) return;
        off += static_cast<size_t>(w);
      }
      left -= n;
    }
  });
  std::vector<unsigned char> buf(1 << 16);
  while (r.received < size) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    crypto_hash_sha256_update(&got, buf.data(), static_cast<size_t>(n));
    r.received += static_cast<size_t>(n);
  }
  writer.join();
  ::close(fd);
  r.sent_digest.resize(crypto_hash_sha256_BYTES);
  r.got_digest.resize(crypto_hash_sha256_BYTES);
  crypto_hash_sha256_final(&sent, r.sent_digest.data());
  crypto_hash_sha256_final(&got, r.got_digest.data());
  return r;
}

// Reads the viewer's events until `n` of kind `ev` came, and a second longer for
// any more; returns how many did.
size_t count_events(Viewer& v, const std::string& ev, size_t n) {
  const auto count = [&] {
    size_t seen = 0;
    for (const auto& e : v.seen())
      if (e.value("ev", "") == ev) ++seen;
    return seen;
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (count() < n && std::chrono::steady_clock::now() < deadline)
    (void)v.wait_for([](const Json&) { return false; }, 250ms);
  (void)v.wait_for([](const Json&) { return false; }, 1s);
  return count();
}

class NatPortForward : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: network namespaces and nftables";
  }
  void start_site(std::map<std::string, std::string> options = {}) {
    site_ = std::make_unique<test::NatSite>();
    test::NatSite::Options o;
    o.options = std::move(options);
    ASSERT_NO_FATAL_FAILURE(site_->start(o, kPassword));
    echo_ = std::make_unique<EchoTarget>(site_->topo().site_b());
    ASSERT_TRUE(echo_->ok());
  }
  // A forward from site A's 127.0.0.1:kLocalPort to the echo beside the device.
  std::unique_ptr<Viewer> forward(bool mux, const std::string& host = "localhost") {
    Viewer::Setup setup = site_->viewer_setup();
    setup.port_forward = std::vector<std::string>{std::to_string(kLocalPort), host, std::to_string(echo_->port())};
    if (!mux) setup.local_options["enable-port-forward-mux"] = "N";
    return site_->viewer(test::NatSite::kDeviceId, kPassword, setup);
  }
  bool listening(const Viewer& v) {
    const std::string line = "listening on port 127.0.0.1:" + std::to_string(kLocalPort);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (v.log_text().find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::string context(const Viewer& v) const {
    return v.seen_text() + "\nviewer log:\n" + v.log_text() + "\nserver log:\n" + site_->box().log_text();
  }
  void expect_echoes(size_t clients, size_t size, Viewer& v) {
    std::vector<EchoRun> runs(clients);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < clients; ++i)
      threads.emplace_back([&, i] { runs[i] = echo_through(site_->topo().site_a(), kLocalPort, size, 1000 + i); });
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < clients; ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(runs[i].connected);
      EXPECT_EQ(runs[i].received, size) << context(v);
      EXPECT_EQ(runs[i].got_digest, runs[i].sent_digest);
    }
  }
  void close(Viewer& v) {
    v.send({{"cmd", "close"}});
    EXPECT_EQ(v.wait(15s), 0) << context(v);
  }

  std::unique_ptr<test::NatSite> site_;
  std::unique_ptr<EchoTarget> echo_;
};

TEST_F(NatPortForward, WithoutTheMultiplexEachClientLogsInOnItsOwn) {
  ASSERT_NO_FATAL_FAILURE(start_site());
  auto v = forward(false);
  ASSERT_TRUE(listening(*v)) << context(*v);
  expect_echoes(3, 1 << 20, *v);
  EXPECT_EQ(count_events(*v, "peer", 3), 3u) << context(*v);
  EXPECT_EQ(echo_->accepted(), 3u);
  // Safe form: said once per listener, not per connection.
  EXPECT_TRUE(v->log_text().find("without the session cipher") != std::string::npos) << v->log_text();
  for (const auto& e : v->seen()) EXPECT_NE(e.value("ev", ""), "msgbox") << context(*v);
  close(*v);
}

TEST_F(NatPortForward, TenClientsEchoTenMebibytesEach) {
  ASSERT_NO_FATAL_FAILURE(start_site());
  auto v = forward(true);
  ASSERT_TRUE(listening(*v)) << context(*v);
  expect_echoes(10, 10 << 20, *v);
  // One login carries all ten as channels of its tunnel.
  EXPECT_EQ(count_events(*v, "peer", 1), 1u) << context(*v);
  EXPECT_EQ(echo_->accepted(), 10u);
  close(*v);
}

TEST_F(NatPortForward, ASecondForwardOnTheSamePortIsRefused) {
  ASSERT_NO_FATAL_FAILURE(start_site());
  auto first = forward(false);
  ASSERT_TRUE(listening(*first)) << context(*first);
  auto second = forward(false);
  const Json box = second->wait_event("msgbox", 20s);
  ASSERT_FALSE(box.is_null()) << context(*second);
  EXPECT_EQ(box, Json({{"ev", "msgbox"},
                       {"type", "error"},
                       {"title", "Error"},
                       {"text", "Failed to listen on " + std::to_string(kLocalPort) + ": Address already in use"}}));
  // The forward is over, and so is its session.
  EXPECT_EQ(second->wait(15s), 0);
  EXPECT_NE(second->log_text().find("port forward (:" + std::to_string(kLocalPort) + ") exit"), std::string::npos);
  // The first one still serves its port alone.
  expect_echoes(1, 4096, *first);
  close(*first);
}

TEST_F(NatPortForward, ADeviceWithoutTunnelsRefusesTheLogin) {
  ASSERT_NO_FATAL_FAILURE(start_site({{"enable-tunnel", "N"}}));
  for (const bool mux : {false, true}) {
    SCOPED_TRACE(mux);
    auto v = forward(mux);
    ASSERT_TRUE(listening(*v)) << context(*v);
    const EchoRun r = echo_through(site_->topo().site_a(), kLocalPort, 1024, 1);
    EXPECT_EQ(r.received, 0u);
    const Json box = v->wait_event("msgbox", 20s);
    ASSERT_FALSE(box.is_null()) << context(*v);
    EXPECT_EQ(box.value("text", ""), "No permission of IP tunneling") << box.dump();
    EXPECT_EQ(echo_->accepted(), 0u);
    close(*v);
  }
}

}  // namespace
