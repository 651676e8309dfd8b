#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <thread>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "asio_test_support.h"
#include "net_fixtures.h"
#include "text/duration.h"
#include "common/rendezvous/punch_udp.h"
#include "manual_clock.h"

namespace {

using asio::ip::udp;
using Bytes = std::vector<uint8_t>;
using PunchResult = wyq_common::Result<std::optional<Bytes>>;

// The other peer: a blocking socket on its own thread, connected to ours.
class Peer {
 public:
  // `on_datagram` gets each datagram and returns what to send back (nothing: send nothing).
  explicit Peer(std::function<std::vector<Bytes>(const Bytes&)> on_datagram) : on_datagram_(std::move(on_datagram)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    timeval tv{0, 20000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Peer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  void connect_to(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  void send(const Bytes& b) { (void)::send(fd_, b.data(), b.size(), 0); }
  void run() {
    thread_ = std::thread([this] {
      uint8_t buf[2048];
      while (!stop_) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0) continue;
        Bytes got(buf, buf + n);
        for (const auto& reply : on_datagram_(got)) send(reply);
        {
          std::lock_guard lock(mu_);
          received_.push_back(got);
        }
        cv_.notify_all();
      }
    });
  }
  uint16_t port() const { return port_; }
  std::vector<Bytes> received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Waits until `n` datagrams have come and been answered; all that came by then.
  std::vector<Bytes> wait_received(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return received_.size() >= n; });
    return received_;
  }
  // Everything the other side sent before `marker`, which it sends last: datagrams
  // between two sockets on loopback keep their order.
  std::vector<Bytes> received_before(const Bytes& marker) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return std::ranges::find(received_, marker) != received_.end(); });
    std::vector<Bytes> out(received_.begin(), std::ranges::find(received_, marker));
    return out;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Bytes> received_;
  std::function<std::vector<Bytes>(const Bytes&)> on_datagram_;
};

Bytes with_magic(const char* magic, const Bytes& probe) {
  Bytes out = probe;
  for (size_t i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(magic[i]);
  return out;
}

bool is_probe(const Bytes& b) { return b.size() == 12 && std::equal(b.begin(), b.begin() + 4, "TNP?"); }

struct Punch {
  asio::io_context io;
  udp::socket socket{io};
  explicit Punch(Peer& peer) {
    socket.open(udp::v4());
    socket.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0));
    socket.connect(udp::endpoint(asio::ip::address_v4::loopback(), peer.port()));
    peer.connect_to(socket.local_endpoint().port());
  }
  PunchResult run(bool wait_for_peer_data, common::PunchTimings t = {}) {
    return test::run(io, common::punch_udp(socket, wait_for_peer_data, t));
  }
  // Once the exchange is over: the datagram that marks the end of what it sent.
  Bytes end_marker() {
    const Bytes marker{'e', 'n', 'd'};
    socket.send(asio::buffer(marker));
    return marker;
  }
  // Waits for a datagram to be queued on our socket.
  bool readable() {
    pollfd p{socket.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 10000) == 1;
  }
};

common::PunchTimings short_deadline() {
  common::PunchTimings t;
  t.deadline = std::chrono::milliseconds(400);
  return t;
}

TEST(PunchUdp, SilentPeerSeesProbesOnTheScheduleThenTimesOut) {
  Peer peer([](const Bytes&) { return std::vector<Bytes>{}; });
  Punch punch(peer);
  peer.run();
  test_support::ManualClock clock;
  const auto t0 = clock.now();
  PunchResult result = wyq_common::make_error("not run");
  std::thread exchange([&] { result = test::run(punch.io, common::punch_udp(punch.socket, true, {}, clock)); });
  // Each time the exchange waits, the probes it has sent reached the peer at the
  // time of the clock, which moves only here.
  // One probe goes out before each wait.
  std::vector<double> times;
  for (uint64_t seen = 0;;) {
    const auto due = clock.next_due_after(seen);
    if (!due) {
      ADD_FAILURE() << "the exchange stopped waiting after " << seen << " waits";
      break;
    }
    seen = clock.parks();
    const auto arrived = peer.wait_received(seen);
    while (times.size() < arrived.size())
      times.push_back(std::chrono::duration<double, std::milli>(clock.now() - t0).count());
    clock.advance_to(*due);
    if (*due == t0 + std::chrono::seconds(3)) break;
  }
  clock.advance_to(t0 + std::chrono::hours(1));  // past anything left, should a check above fail
  exchange.join();
  ASSERT_FALSE(result);
  const auto got = peer.received_before(punch.end_marker());
  EXPECT_EQ(got.size(), 19u);
  EXPECT_EQ(result.error().what(), "UDP punch is timed out, " + std::to_string(got.size()) +
                                       " probes sent, 0 probes received, acked: false, 0 recv errors absorbed");
  for (const auto& d : got) {
    EXPECT_TRUE(is_probe(d));
    EXPECT_EQ(d, got[0]);  // one token per exchange
  }
  // Sends at 0, 20, 50, 95, 162.5, 263.75, 415.625 ms, then every 200 ms; each
  // wait counts from the send before it.
  std::vector<double> at_ms = {0, 20, 50, 95, 162.5, 263.75, 415.625};
  while (at_ms.size() < 19) at_ms.push_back(at_ms.back() + 200);
  EXPECT_EQ(times, at_ms);
}

TEST(PunchUdp, FirstMatchingAckEndsTheControllingSide) {
  Peer peer([](const Bytes& d) {
    return is_probe(d) ? std::vector<Bytes>{with_magic("TNP!", d)} : std::vector<Bytes>{};
  });
  Punch punch(peer);
  peer.run();
  const auto result = punch.run(false);
  ASSERT_TRUE(result) << result.error().what();
  EXPECT_FALSE(result->has_value());
}

TEST(PunchUdp, ControlledSideAnswersProbesAndEndsOnPeerData) {
  const Bytes data(13, 0x51);
  std::atomic<int> probes{0};
  Peer peer([&](const Bytes& d) -> std::vector<Bytes> {
    if (!is_probe(d)) return {};  // our acknowledgements of the peer's probes
    // Ack ours, send a probe of its own; after three probes start "the reliable stream".
    std::vector<Bytes> out{with_magic("TNP!", d), Bytes{'T', 'N', 'P', '?', 1, 2, 3, 4, 5, 6, 7, 8}};
    if (++probes == 3) out.push_back(data);
    return out;
  });
  Punch punch(peer);
  peer.run();
  const auto result = punch.run(true);
  ASSERT_TRUE(result) << result.error().what();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, data);
  const Bytes ack{'T', 'N', 'P', '!', 1, 2, 3, 4, 5, 6, 7, 8};
  const auto got = peer.received_before(punch.end_marker());
  EXPECT_EQ(std::count(got.begin(), got.end(), ack), 3);  // every peer probe answered, also after our ack
}

TEST(PunchUdp, AckedButNoDataTimesOutWithAckedTrue) {
  Peer peer([](const Bytes& d) {
    return is_probe(d) ? std::vector<Bytes>{with_magic("TNP!", d)} : std::vector<Bytes>{};
  });
  Punch punch(peer);
  peer.run();
  const auto result = punch.run(true, short_deadline());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().what().find("acked: true"), std::string::npos) << result.error().what();
}

TEST(PunchUdp, IgnoresQueuedDatagramsForeignAcksAndEmptyDatagrams) {
  Peer peer([](const Bytes& d) -> std::vector<Bytes> {
    if (!is_probe(d)) return {};
    Bytes foreign = with_magic("TNP!", d);
    foreign[11] ^= 0xff;
    return {foreign, Bytes{}};
  });
  Punch punch(peer);
  peer.send(Bytes(13, 0x77));  // queued before the exchange: drained
  ASSERT_TRUE(punch.readable());
  peer.run();
  const auto result = punch.run(false, short_deadline());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().what().find("acked: false"), std::string::npos) << result.error().what();
}

TEST(PunchUdp, TwelveBytesWithOtherMagicArePeerData) {
  const Bytes other{'K', 'C', 'P', '0', 1, 2, 3, 4, 5, 6, 7, 8};
  Peer peer([&](const Bytes& d) { return is_probe(d) ? std::vector<Bytes>{other} : std::vector<Bytes>{}; });
  Punch punch(peer);
  peer.run();
  const auto result = punch.run(false);
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, other);
}

TEST(PunchUdp, IntervalScheduleAndDurationText) {
  std::vector<int64_t> seq;
  std::chrono::microseconds i{20'000};
  for (int k = 0; k < 8; ++k) {
    seq.push_back(i.count());
    i = common::next_punch_interval(i, std::chrono::microseconds(200'000));
  }
  EXPECT_EQ(seq, (std::vector<int64_t>{20000, 30000, 45000, 67500, 101250, 151875, 200000, 200000}));
  EXPECT_EQ(text::short_duration(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(text::short_duration(std::chrono::microseconds(20500)), "20.5ms");
  EXPECT_EQ(text::short_duration(std::chrono::microseconds(300)), "300µs");
}

}  // namespace
