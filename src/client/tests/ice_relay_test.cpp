/*
 * Drives the relay that carries ICE candidates between a WebRTC stream and the rendezvous
 * connection. The relay mostly runs on a loop thread over a loopback socket pair, while the test
 * thread plays the server at the other end. A manual clock decides when the relay's waits end, so
 * a test first lets the relay settle, then steps the clock and looks at what was sent. To finish,
 * it fires the stop signal and keeps moving the clock until the loop runs out of work. The last
 * test swaps the socket for a scripted transport whose writes stall.
 */
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "asio_test_support.h"
#include "client/connect/ice_relay.h"
#include "manual_clock.h"
#include "rendezvous.pb.h"
#include "wyq_common/log.h"

namespace {

using asio::ip::tcp;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// The WebRTC stream's side: takes the peer's candidates, refusing "bad".
class FakeIce final : public client::IceStream {
 public:
  // Runs on the relay's thread. The attempt is counted before the refusal, so a test can wait for
  // candidates that were turned down as well.
  wyq_common::Result<void> add_remote_ice_candidates(const std::string& candidate) override {
    std::lock_guard lock(mu_);
    ++attempts_;
    // Notifying before the push is fine: the waiter needs the mutex to look again, and by then the
    // candidate has been added.
    cv_.notify_all();
    if (candidate == "bad") return wyq_common::make_error("refused");
    added_.push_back(candidate);
    return {};
  }
  // Waits (bounded) until `n` candidates were offered; those accepted.
  std::vector<std::string> wait_attempts(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return attempts_ >= n; });
    return added_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t attempts_ = 0;
  std::vector<std::string> added_;
};

// The relay chooses by session key, so a key other than the one it was started with makes a
// candidate it must ignore.
Bytes peer_candidate(const std::string& key, const std::string& candidate) {
  wyq::RendezvousMessage m;
  m.mutable_ice_candidate()->set_id("me");
  m.mutable_ice_candidate()->set_session_key(key);
  m.mutable_ice_candidate()->set_candidate(candidate);
  const std::string wire = m.SerializeAsString();
  return Bytes(wire.begin(), wire.end());
}

// The rendezvous server's end of the bridge, driven from the test thread on a loop of its own.
struct Bridge {
  // Both contexts are declared ahead of the streams, so that the streams, which hold sockets on
  // them, are destroyed first.
  asio::io_context io;          // the relay's loop
  asio::io_context server_io;   // the server's
  std::optional<wyq_common::Stream> client;
  std::optional<wyq_common::FramedStream> server;
  // Borrowed from the server's socket for poll and setsockopt, and valid only as long as `server`
  // holds that socket.
  int server_fd = -1;

  // One thread can connect and then accept, because the kernel completes the connection in the
  // listen queue. Port 0 lets the system choose a free port.
  Bridge() {
    tcp::acceptor acceptor(server_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket c(io);
    c.connect(acceptor.local_endpoint());
    tcp::socket s = acceptor.accept();
    server_fd = s.native_handle();
    // The descriptor and both addresses are read before the sockets are moved into their
    // transports; afterwards these objects no longer hold a connection.
    const auto c_local = c.local_endpoint();
    const auto s_local = s.local_endpoint();
    client.emplace(wyq_common::FramedStream(std::make_unique<wyq_common::TcpTransport>(std::move(c)), c_local));
    server.emplace(std::make_unique<wyq_common::TcpTransport>(std::move(s)), s_local);
  }
  wyq::RendezvousMessage read() {
    auto item = test::run(server_io, server->next());
    wyq::RendezvousMessage m;
    // An ended stream or a failed read marks the test as failed and yields an empty message.
    // ASSERT is not possible here, as it can only return from a void function.
    EXPECT_TRUE(item && *item);
    if (item && *item) {
      EXPECT_TRUE(m.ParseFromArray((*item)->data(), static_cast<int>((*item)->size())));
    }
    return m;
  }
  // Looks at the socket without taking anything from it. The end of the connection counts as
  // readable too.
  bool readable(int ms) {
    pollfd p{server_fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }
  void send(const Bytes& frame) { ASSERT_TRUE(test::run(server_io, server->send_plain(frame))); }
};

// Waits until the relay sits in its read wait, with no send in flight.
void settle(test_support::ManualClock& clock) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto due = clock.next_due();
    // A wait due exactly one read wait from now was armed at the present time. A send in flight
    // has its 3 s limit as the due time instead, so it does not match.
    if (due && *due == clock.now() + std::chrono::milliseconds(client::kIceReadWaitMs)) return;
    std::this_thread::yield();
  }
  ADD_FAILURE() << "the relay did not come back to its read wait";
}

// Moves the clock by `d`, which ends the read wait, and waits for the next one.
void step(test_support::ManualClock& clock, std::chrono::milliseconds d) {
  // `d` must be above zero. The old wait was due one read wait after the old time, so once the
  // clock has moved it cannot pass for the new one in settle().
  clock.advance(d);
  settle(clock);
}

TEST(IceRelay, SendsEachCandidateTwiceAndAppliesThePeersOwn) {
  wyq_common::log::Capture logs;
  Bridge bridge;
  auto fake = std::make_shared<FakeIce>();
  // The channel holds up to 8 candidates, so try_send succeeds although no relay is receiving yet.
  auto local = std::make_shared<client::LocalCandidates>(bridge.io, 8);
  ASSERT_TRUE(local->try_send(std::error_code{}, std::string("candidate:1 udp 10.0.0.1 5000")));
  test_support::ManualClock clock;
  auto stop = client::send_ice_candidates(bridge.io.get_executor(), std::move(*bridge.client), "peer-7", "sk", fake,
                                          local, clock);
  std::thread loop([&] { bridge.io.run(); });

  const auto first = bridge.read();
  ASSERT_TRUE(first.has_ice_candidate());
  EXPECT_EQ(first.ice_candidate().id(), "peer-7");
  EXPECT_EQ(first.ice_candidate().session_key(), "sk");
  EXPECT_EQ(first.ice_candidate().candidate(), "candidate:1 udp 10.0.0.1 5000");
  EXPECT_TRUE(first.ice_candidate().socket_addr().empty());

  settle(clock);
  // The first send happened at manual time 0. Three steps make 300 ms, where nothing may follow;
  // the fourth reaches 400 ms and brings the copy.
  for (int i = 0; i < 3; ++i) step(clock, 100ms);
  // Looking without a wait is enough: the relay is back in its read wait, so a send of this cycle
  // would already be finished.
  EXPECT_FALSE(bridge.readable(0)) << "re-sent before 400 ms";
  step(clock, 100ms);
  ASSERT_TRUE(bridge.readable(10000));
  EXPECT_EQ(bridge.read().SerializeAsString(), first.SerializeAsString());
  for (int i = 0; i < 10; ++i) step(clock, 100ms);
  EXPECT_FALSE(bridge.readable(0)) << "sent a third time";

  bridge.send(peer_candidate("sk", "r1"));
  bridge.send(peer_candidate("other", "x"));
  bridge.send(peer_candidate("sk", ""));
  bridge.send(Bytes{0xff, 0x01});  // not a message
  bridge.send(peer_candidate("sk", "r2"));
  // The stream keeps its order, so had one of the three frames between r1 and r2 been let through,
  // it would show up here ahead of r2. That r2 arrives also proves that a broken frame does not
  // end the relay.
  EXPECT_EQ(fake->wait_attempts(2), (std::vector<std::string>{"r1", "r2"}));

  // Looked at when the read wait of this cycle ends.
  asio::post(bridge.io, [&] { stop.fire(); });
  // The clock must keep moving, as the stop is noticed only when a wait runs out. The 50 ms bound
  // on next_due lets the loop check again whether the relay has gone.
  while (!bridge.io.stopped()) {
    if (auto due = clock.next_due(50ms)) clock.advance_to(*due);
  }
  loop.join();
  EXPECT_FALSE(test::run(bridge.server_io, bridge.server->next()).has_value()) << "the relay left the bridge open";
  EXPECT_EQ(logs.count_containing("WebRTC ICE"), 0u);
}

// Gathering ended: the empty text ends the queue, and every candidate buffered
// before it still goes out (closing the channel would have dropped them).
TEST(IceRelay, AnEmptyTextEndsTheCandidatesAfterEveryOneBeforeIt) {
  Bridge bridge;
  auto fake = std::make_shared<FakeIce>();
  auto local = std::make_shared<client::LocalCandidates>(bridge.io, 8);
  for (const char* text : {"candidate:1 host", "candidate:2 srflx", ""}) {
    ASSERT_TRUE(local->try_send(std::error_code{}, std::string(text)));
  }
  test_support::ManualClock clock;
  auto stop = client::send_ice_candidates(bridge.io.get_executor(), std::move(*bridge.client), "peer-7", "sk", fake,
                                          local, clock);
  std::thread loop([&] { bridge.io.run(); });

  EXPECT_EQ(bridge.read().ice_candidate().candidate(), "candidate:1 host");
  EXPECT_EQ(bridge.read().ice_candidate().candidate(), "candidate:2 srflx");
  settle(clock);
  // Both candidates went out at manual time 0, so four steps of 100 ms make both copies due.
  for (int i = 0; i < 4; ++i) step(clock, 100ms);
  // Only the two copies follow, never an empty candidate.
  EXPECT_EQ(bridge.read().ice_candidate().candidate(), "candidate:1 host");
  EXPECT_EQ(bridge.read().ice_candidate().candidate(), "candidate:2 srflx");
  for (int i = 0; i < 10; ++i) step(clock, 100ms);
  EXPECT_FALSE(bridge.readable(0));

  asio::post(bridge.io, [&] { stop.fire(); });
  while (!bridge.io.stopped()) {
    if (auto due = clock.next_due(50ms)) clock.advance_to(*due);
  }
  loop.join();
}

TEST(IceRelay, FailedAddsAreLoggedOncePerMinuteWithTheirCount) {
  wyq_common::log::Capture logs;
  Bridge bridge;
  auto fake = std::make_shared<FakeIce>();
  // Far from any other clock in the process: the throttle is process-wide.
  test_support::ManualClock clock(wyq_common::WaitClock::Clock::time_point{} + 24h * 365 * 100);
  auto stop = client::send_ice_candidates(bridge.io.get_executor(), std::move(*bridge.client), "peer-7", "sk", fake,
                                          nullptr, clock);
  std::thread loop([&] { bridge.io.run(); });
  // The first failure is logged at once with a count of 1; the other 19 are only counted. After 60
  // s the next failure brings the line for 19 + 1 = 20.
  for (int i = 0; i < 20; ++i) bridge.send(peer_candidate("sk", "bad"));
  // Attempts come one after another, so when the 20th is seen the log line of the first has been
  // written.
  fake->wait_attempts(20);
  EXPECT_EQ(logs.count("failed to add 1 WebRTC ICE candidate(s), last: refused"), 1u);
  EXPECT_EQ(logs.count_containing("failed to add"), 1u);
  settle(clock);
  step(clock, 60s);
  bridge.send(peer_candidate("sk", "bad"));
  bridge.send(peer_candidate("sk", "good"));  // taken after the line for the one before
  // 20 refused, one more refused and one accepted make 22 attempts, of which only the last was
  // added.
  EXPECT_EQ(fake->wait_attempts(22), std::vector<std::string>{"good"});
  EXPECT_EQ(logs.count("failed to add 20 WebRTC ICE candidate(s), last: refused"), 1u);

  asio::post(bridge.io, [&] { stop.fire(); });
  while (!bridge.io.stopped()) {
    if (auto due = clock.next_due(50ms)) clock.advance_to(*due);
  }
  loop.join();
}

TEST(IceRelay, EndsWhenTheBridgeEnds) {
  struct Case {
    const char* name;
    bool reset;
    size_t debug_lines;
  };
  for (const Case& c : {Case{"closed by the server: silent", false, 0}, Case{"reset: one debug line", true, 1}}) {
    SCOPED_TRACE(c.name);
    wyq_common::log::Capture logs;
    Bridge bridge;
    if (c.reset) {
      // Lingering switched on with a time of 0 makes the close send a reset instead of an orderly
      // end.
      linger l{1, 0};
      ASSERT_EQ(::setsockopt(bridge.server_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
    }
    bridge.server.reset();
    auto stop = client::send_ice_candidates(bridge.io.get_executor(), std::move(*bridge.client), "peer-7", "sk",
                                            std::make_shared<FakeIce>(), nullptr);
    bridge.io.run();  // returns once the relay has ended
    EXPECT_EQ(logs.count_containing("WebRTC ICE bridge socket read ended: "), c.debug_lines);
    // The same count as for the exact wording, so no other ICE line was logged beside it.
    EXPECT_EQ(logs.count_containing("WebRTC ICE"), c.debug_lines);
  }
}

TEST(IceRelay, SendNotDoneIn3sEndsTheRelay) {
  wyq_common::log::Capture logs;
  asio::io_context io;
  auto transport = std::make_unique<test::ScriptedTransport>(io.get_executor());
  // With writes stalled and the read side held open, the send limit is the one thing left that can
  // end the relay.
  transport->stall_writes = true;
  transport->end_after_script = false;
  wyq_common::Stream bridge(wyq_common::FramedStream(std::move(transport), {}));
  auto local = std::make_shared<client::LocalCandidates>(io, 8);
  ASSERT_TRUE(local->try_send(std::error_code{}, std::string("a")));
  ASSERT_TRUE(local->try_send(std::error_code{}, std::string("b")));
  test_support::ManualClock clock;
  const auto t0 = clock.now();
  auto stop = client::send_ice_candidates(io.get_executor(), std::move(bridge), "peer-7", "sk",
                                          std::make_shared<FakeIce>(), local, clock);
  std::thread loop([&] { io.run(); });
  const auto due = clock.next_due();
  ASSERT_TRUE(due);
  EXPECT_EQ(*due - t0, 3000ms);
  clock.advance_to(*due);
  // No stop was fired, so the join returns only because the relay ended by itself.
  loop.join();
  EXPECT_EQ(logs.count("WebRTC ICE candidate send timed out"), 1u);
  std::string left;
  // "a" was taken for the stalled send. "b" must still be in the channel, which shows that the
  // relay did not go on to the next candidate after the timeout.
  EXPECT_TRUE(local->try_receive([&](std::error_code, std::string s) { left = s; }));
  EXPECT_EQ(left, "b") << "a later candidate was taken";
}

}  // namespace
