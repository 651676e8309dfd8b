// Admission of incoming connections before login: the per-address and total
// limits, eviction of the oldest entry, and the guards that remove entries.

#include "asio_test_support.h"
#include "incoming/unauthenticated.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "incoming/conn_clock.h"
#include "incoming/incoming.h"
#include "temp_home.h"
#include "wyq_common/stream/stream.h"
#include "wyq_common/transport/transport.h"

namespace {

using namespace incoming;
using asio::ip::make_address;

class Unauthenticated : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(incoming::unauthenticated_total(), 0u);
    // Addresses that an earlier test of the process had evicted are free again.
    auto& table = incoming::UNAUTHENTICATED_CONNS();
    std::lock_guard lock(table.mu);
    table.held_off.clear();
  }
  void TearDown() override {
    guards.clear();
    EXPECT_EQ(incoming::unauthenticated_total(), 0u) << "a released guard leaves no entry";
  }
  incoming::UnauthenticatedConnGuard& admit(const std::string& ip) {
    auto g = incoming::admit_unauthenticated(next_id++, make_address(ip));
    EXPECT_TRUE(g.has_value()) << ip << ": " << g.error().message;
    guards.push_back(std::move(*g));
    return guards.back();
  }
  static std::string ip_v4(int n) { return "10.0." + std::to_string(n / 256) + "." + std::to_string(n % 256); }

  ConnId next_id = 1;
  std::vector<incoming::UnauthenticatedConnGuard> guards;
};

TEST_F(Unauthenticated, SeventeenthFromOneAddressIsRefused) {
  guards.reserve(20);
  for (int i = 0; i < 16; ++i) admit("192.0.2.7");
  auto refused = incoming::admit_unauthenticated(100, make_address("192.0.2.7"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "too many unauthenticated connections from 192.0.2.7");
  EXPECT_EQ(incoming::unauthenticated_count(make_address("192.0.2.7")), 16u);
  admit("192.0.2.8");
  EXPECT_EQ(incoming::unauthenticated_total(), 17u);
  // No eviction below the total limit.
  for (const auto& g : guards) EXPECT_FALSE(g.eviction()->evicted());
}

TEST_F(Unauthenticated, IPv4AndIPv6AddressesNeverShareACount) {
  guards.reserve(20);
  for (int i = 0; i < 16; ++i) admit("10.1.2.3");
  // The mapped form counts apart until it is made canonical.
  admit("::ffff:10.1.2.3");
  EXPECT_EQ(incoming::unauthenticated_count(make_address("::ffff:10.1.2.3")), 1u);
  const auto canonical = incoming::canonical_peer_addr({make_address("::ffff:10.1.2.3"), 4000}).address();
  auto refused = incoming::admit_unauthenticated(100, canonical);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "too many unauthenticated connections from 10.1.2.3");
}

// A newcomer to a full table takes the place of the oldest entry, which is told
// once to give up; the table never grows past its limit.
TEST_F(Unauthenticated, AFullTableGivesTheOldestPlaceToTheNewcomer) {
  incoming::ConnClock::advance({});
  guards.reserve(70);
  for (int i = 0; i < 64; ++i) admit(ip_v4(i));
  std::atomic<int> wakes{0};
  guards.front().eviction()->set_waker([&] { ++wakes; });
  admit("203.0.113.9");
  EXPECT_EQ(wakes.load(), 1);
  EXPECT_TRUE(guards.front().eviction()->evicted());
  for (size_t i = 1; i < guards.size(); ++i) EXPECT_FALSE(guards[i].eviction()->evicted()) << i;
  EXPECT_EQ(incoming::unauthenticated_total(), 64u);
  EXPECT_EQ(incoming::unauthenticated_count(make_address(ip_v4(0))), 0u);

  // The evicted connection's own release later is harmless; the next newcomer
  // takes the place of the second arrival.
  guards.front().release();
  EXPECT_EQ(incoming::unauthenticated_total(), 64u);
  admit("203.0.113.10");
  EXPECT_TRUE(guards[1].eviction()->evicted());
  EXPECT_EQ(wakes.load(), 1);
  EXPECT_EQ(incoming::unauthenticated_total(), 64u);
}

TEST_F(Unauthenticated, AnIpv6Slash64CountsAsOneAddress) {
  guards.reserve(20);
  for (int i = 1; i <= 16; ++i) admit("2001:db8:1:2::" + std::to_string(i));
  auto refused = incoming::admit_unauthenticated(100, make_address("2001:db8:1:2:ffff:ffff:ffff:ffff"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "too many unauthenticated connections from 2001:db8:1:2:ffff:ffff:ffff:ffff");
  EXPECT_EQ(incoming::unauthenticated_count(make_address("2001:db8:1:2::99")), 16u);
  admit("2001:db8:1:3::1");
  admit("10.0.0.1");
}

// A newcomer to a full table evicts the oldest stream that has sent nothing, not a
// handshake under way; the evicted address then waits, longer each time.
TEST_F(Unauthenticated, EvictionPrefersASilentStreamAndHoldsItsAddressOff) {
  incoming::ConnClock::advance({});
  guards.reserve(80);
  for (int i = 0; i < 64; ++i) admit(ip_v4(i));
  for (int i = 0; i < 10; ++i) guards[i].eviction()->mark_progress();
  admit("203.0.113.9");
  for (int i = 0; i < 64; ++i) EXPECT_EQ(guards[i].eviction()->evicted(), i == 10) << i;

  const std::string evicted = ip_v4(10);
  auto held = incoming::admit_unauthenticated(201, make_address(evicted));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message, "unauthenticated connections from " + evicted + " are held off after an eviction");
  incoming::ConnClock::advance(std::chrono::milliseconds(1100));
  admit(evicted);  // in the place of the oldest silent entry, the eleventh arrival
  EXPECT_TRUE(guards[11].eviction()->evicted());
  // Evicted again soon after: two seconds this time. Every other entry has
  // progressed, so the newest silent one, ours, goes.
  for (int i = 12; i < 65; ++i) guards[i].eviction()->mark_progress();
  admit("203.0.113.10");
  ASSERT_TRUE(guards[65].eviction()->evicted());
  incoming::ConnClock::advance(std::chrono::milliseconds(1100));
  EXPECT_FALSE(incoming::admit_unauthenticated(203, make_address(evicted))) << "held off for 2 s now";
  incoming::ConnClock::advance(std::chrono::milliseconds(1000));
  admit(evicted);

  // With every entry under way, the oldest goes.
  guards.back().eviction()->mark_progress();
  guards[66].eviction()->mark_progress();
  admit("203.0.113.11");
  EXPECT_TRUE(guards[0].eviction()->evicted());
  EXPECT_EQ(incoming::unauthenticated_total(), 64u);
}

TEST_F(Unauthenticated, GuardsRemoveTheirEntriesOnce) {
  guards.reserve(8);
  admit("192.0.2.1");
  admit("192.0.2.2");
  admit("192.0.2.3");
  // The authorisation removes the entry; the guard's later release is harmless.
  incoming::remove_conn_entries(guards[1].conn_id());
  EXPECT_EQ(incoming::unauthenticated_count(make_address("192.0.2.2")), 0u);
  guards[1].release();
  EXPECT_EQ(incoming::unauthenticated_total(), 2u);

  // A moved-from guard holds nothing; the new owner removes the entry.
  incoming::UnauthenticatedConnGuard moved(std::move(guards[0]));
  guards[0].release();
  EXPECT_EQ(incoming::unauthenticated_total(), 2u);
  EXPECT_EQ(moved.conn_id(), 1);
  // Assigning over a holding guard releases what it held.
  moved = std::move(guards[2]);
  EXPECT_EQ(incoming::unauthenticated_count(make_address("192.0.2.1")), 0u);
  EXPECT_EQ(incoming::unauthenticated_count(make_address("192.0.2.3")), 1u);
  moved.release();
  EXPECT_EQ(incoming::unauthenticated_total(), 0u);
}

TEST_F(Unauthenticated, RemovalKeepsTheOrderOfTheOthers) {
  guards.reserve(8);
  for (const char* ip : {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"}) admit(ip);
  guards[1].release();
  std::vector<ConnId> order;
  {
    auto& table = incoming::UNAUTHENTICATED_CONNS();
    std::lock_guard lock(table.mu);
    for (const auto& e : table.entries) order.push_back(e.conn_id);
  }
  EXPECT_EQ(order, (std::vector<ConnId>{1, 3, 4}));
}

TEST_F(Unauthenticated, ConcurrentAdmissionsKeepTheLimits) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 40;
  std::vector<std::vector<incoming::UnauthenticatedConnGuard>> admitted(kThreads);
  std::atomic<size_t> most_seen{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Eight addresses in all, shared by the threads.
        auto g = incoming::admit_unauthenticated(t * 1000 + i, make_address("198.51.100." + std::to_string(i % 8)));
        if (g) admitted[t].push_back(std::move(*g));
        size_t total = incoming::unauthenticated_total();
        size_t seen = most_seen.load();
        while (total > seen && !most_seen.compare_exchange_weak(seen, total)) {
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  size_t total = 0;
  int evicted = 0;
  for (auto& list : admitted) {
    total += list.size();
    for (auto& g : list) evicted += g.eviction()->evicted() ? 1 : 0;
  }
  // Every admission past the 64th evicted one entry for its place.
  EXPECT_EQ(incoming::unauthenticated_total(), 64u);
  EXPECT_EQ(most_seen.load(), 64u);
  EXPECT_EQ(total - static_cast<size_t>(evicted), 64u);
  for (int n = 0; n < 8; ++n)
    EXPECT_LE(incoming::unauthenticated_count(make_address("198.51.100." + std::to_string(n))), 16u);
  admitted.clear();
}

// A notification is never lost: it waits for the waker, and a waker set after the
// flag is set is called at once.
TEST(EvictionSignal, NotifiesOnceAndKeepsANotificationForALateWaker) {
  struct Case {
    const char* name;
    bool waker_before;
  };
  for (const Case c : {Case{"waker set first", true}, Case{"evicted first", false}}) {
    SCOPED_TRACE(c.name);
    incoming::EvictionSignal signal;
    int wakes = 0;
    if (c.waker_before) signal.set_waker([&] { ++wakes; });
    EXPECT_FALSE(signal.evicted());
    EXPECT_TRUE(signal.evict());
    EXPECT_FALSE(signal.evict());
    EXPECT_TRUE(signal.evicted());
    if (!c.waker_before) {
      EXPECT_EQ(wakes, 0);
      signal.set_waker([&] { ++wakes; });
    }
    EXPECT_EQ(wakes, 1);
    signal.evict();
    EXPECT_EQ(wakes, 1);
  }
}

TEST(EvictionSignal, RemovedWakerIsNotCalledAndTheWakerMayReplaceItself) {
  incoming::EvictionSignal signal;
  int first = 0;
  signal.set_waker([&] { ++first; });
  signal.set_waker({});
  int second = 0;
  // Called outside the signal's lock, so it may change the waker.
  signal.set_waker([&] {
    ++second;
    signal.set_waker({});
  });
  signal.evict();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

}  // namespace

// The server's loop is one io_context run by several threads. A connection whose
// peer leaves as a newcomer evicts it ends both arms of its handshake race at once:
// the arm that finished cancels the other, which must not be running on another
// thread then (that broke its cancellation slot and crashed the process).
class EvictionOnSeveralThreads : public test::TempHome {};

TEST_F(EvictionOnSeveralThreads, APeerLeavingAsItIsEvictedEndsItsConnectionOnce) {
  test::ThreadedLoop loop;
  auto& io = loop.io();
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto at = acceptor.local_endpoint();
  std::atomic<int> ended{0};
  std::vector<asio::ip::tcp::socket> peers;
  auto open = [&](int n) {
    asio::ip::tcp::socket peer(io);
    peer.connect(at);
    // It leaves with a reset: thousands of closes leave no ports waiting.
    peer.set_option(asio::socket_base::linger(true, 0));
    asio::ip::tcp::socket socket = acceptor.accept();
    const auto local = socket.local_endpoint();
    wyq_common::Stream::Tcp framed(std::make_unique<wyq_common::TcpTransport>(std::move(socket)), local);
    // Each from an address of its own, so that no address is held off.
    const asio::ip::tcp::endpoint from(make_address("10." + std::to_string(n / 65536) + "." +
                                                    std::to_string(n / 256 % 256) + "." + std::to_string(n % 256)),
                                       40000);
    asio::co_spawn(io, create_tcp_connection(nullptr, wyq_common::Stream(std::move(framed)), from, true, {}),
                   [&](std::exception_ptr e, wyq_common::Result<void>) {
                     EXPECT_FALSE(e);
                     ended.fetch_add(1);
                   });
    peers.push_back(std::move(peer));
  };
  constexpr int kFull = static_cast<int>(MAX_UNAUTHENTICATED_CONNS);
  constexpr int kRounds = 8000;
  peers.reserve(kFull + kRounds);
  for (int n = 0; n < kFull; ++n) open(n);
  const auto full_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (unauthenticated_total() < MAX_UNAUTHENTICATED_CONNS && std::chrono::steady_clock::now() < full_by) {
    std::this_thread::yield();
  }
  ASSERT_EQ(unauthenticated_total(), MAX_UNAUTHENTICATED_CONNS);
  for (int n = kFull; n < kFull + kRounds; ++n) {
    // The oldest peer leaves just as the newcomer that evicts it comes, in either order.
    auto& oldest = peers[static_cast<size_t>(n - kFull)];
    if (n % 2) oldest.close();
    open(n);
    if (n % 2 == 0) oldest.close();
  }
  for (auto& p : peers) p.close();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ended.load() < kFull + kRounds && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ended.load(), kFull + kRounds);
  loop.stop();
  auto& table = UNAUTHENTICATED_CONNS();
  std::lock_guard lock(table.mu);
  table.held_off.clear();
}
