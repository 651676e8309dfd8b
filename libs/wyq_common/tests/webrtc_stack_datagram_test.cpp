// The records of one loop event sent together: how they are grouped for the
// kernel to cut again, and what a real socket pair receives.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "webrtc/stack/datagram_batch.h"

namespace {

namespace ws = wyq_common::webrtc::stack;

struct Planned {
  size_t first, count, segment;
  bool operator==(const Planned&) const = default;
};

std::vector<Planned> runs_of(const std::vector<size_t>& sizes) {
  std::vector<Planned> out;
  for (const auto& r : ws::plan_segments(sizes)) out.push_back({r.first, r.count, r.segment});
  return out;
}

TEST(WebRtcStackDatagrams, RunsEndAtAShorterRecordAndAtTheKernelsLimits) {
  const struct {
    std::vector<size_t> sizes;
    std::vector<Planned> runs;
  } cases[] = {
      {{}, {}},
      {{1237}, {{0, 1, 1237}}},
      {{1237, 1237, 1237}, {{0, 3, 1237}}},
      {{1237, 1237, 65}, {{0, 3, 1237}}},
      {{1237, 65, 1237}, {{0, 2, 1237}, {2, 1, 1237}}},
      {{65, 1237, 1237}, {{0, 1, 65}, {1, 2, 1237}}},
      {{65, 65, 65, 1237}, {{0, 3, 65}, {3, 1, 1237}}},
      {std::vector<size_t>(70, 100), {{0, 64, 100}, {64, 6, 100}}},
      // 52 full records stay under the byte limit of one send.
      {std::vector<size_t>(60, 1237), {{0, 52, 1237}, {52, 8, 1237}}},
  };
  for (const auto& c : cases) EXPECT_EQ(runs_of(c.sizes), c.runs) << c.sizes.size();
}

class WebRtcStackDatagramSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int* fd : {&tx_, &rx_}) {
      *fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      ASSERT_GE(*fd, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    const int big = 4 << 20;
    ::setsockopt(rx_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    socklen_t len = sizeof peer_;
    ASSERT_EQ(::getsockname(rx_, reinterpret_cast<sockaddr*>(&peer_), &len), 0);
  }
  void TearDown() override {
    ::close(tx_);
    ::close(rx_);
  }
  // The datagrams that arrive: `expected` of them, and any extra one that follows soon.
  std::vector<std::vector<uint8_t>> receive(size_t expected) {
    std::vector<std::vector<uint8_t>> got;
    for (;;) {
      pollfd p{rx_, POLLIN, 0};
      if (::poll(&p, 1, got.size() < expected ? 5000 : 20) <= 0) return got;
      std::vector<uint8_t> buf(65536);
      const ssize_t n = ::recv(rx_, buf.data(), buf.size(), 0);
      if (n < 0) return got;
      buf.resize(static_cast<size_t>(n));
      got.push_back(std::move(buf));
    }
  }
  int tx_ = -1, rx_ = -1;
  sockaddr_in peer_{};
};

TEST_F(WebRtcStackDatagramSocket, EveryRecordArrivesAsItsOwnDatagramInOrder) {
  // Full records, a shorter one ending a run, small ones, and one full again.
  std::vector<size_t> sizes(70, 1237);
  for (size_t n : {300, 65, 65, 65, 1237}) sizes.push_back(n);
  std::vector<std::vector<uint8_t>> records;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::vector<uint8_t> r(sizes[i]);
    for (size_t k = 0; k < r.size(); ++k) r[k] = static_cast<uint8_t>(i * 31 + k);
    records.push_back(std::move(r));
  }
  for (const bool segmented : {true, false}) {
    ws::DatagramBatch batch;
    for (const auto& r : records) batch.add(r.data(), r.size());
    bool segmentation = segmented;
    batch.send_to(tx_, reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_, segmentation);
    EXPECT_EQ(segmentation, segmented);
    EXPECT_EQ(receive(records.size()), records) << segmented;
    batch.clear();
    EXPECT_TRUE(batch.empty());
  }
}

}  // namespace
