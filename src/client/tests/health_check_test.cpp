// The health-check connection against the rendezvous test server, with a clock
// the test drives for the silence rule.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <asio.hpp>

#include "asio_test_support.h"
#include "client/connect/health_check.h"
#include "rendezvous_test_server.h"
#include "temp_home.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"

namespace {

using namespace std::chrono_literals;
using test::RendezvousTestServer;
using wyq_common::config::Config;

TEST(HcAddress, DefaultPortAndBrackets) {
  // A bare text with several colons is taken as an IPv6 address as a whole, so the ":2" of
  // "fe80::1:2" is no port: it gets brackets and port 21116. With brackets, or with a single
  // colon, the part after the last colon is the port and stays.
  const std::pair<const char*, const char*> cases[] = {
      {"[2001:db8::1]:7000", "[2001:db8::1]:7000"},
      {"2001:db8::1", "[2001:db8::1]:21116"},
      {"fe80::1:2", "[fe80::1:2]:21116"},
      {"rv.example.com", "rv.example.com:21116"},
      {"rv.example.com:9", "rv.example.com:9"},
      {"10.0.0.1", "10.0.0.1:21116"},
      {"10.0.0.1:21200", "10.0.0.1:21200"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(client::hc_address(in), out) << in;
}

// Each call spoils one argument: feedback 0, an empty token, an empty server. The poll count of 0
// shows that not even a handler was left on the executor.
TEST(HcSpawn, NothingStartsWithoutFeedbackTokenOrServer) {
  asio::io_context io;
  EXPECT_FALSE(client::spawn_hc_connection(io.get_executor(), "127.0.0.1:1", "tok", 0));
  EXPECT_FALSE(client::spawn_hc_connection(io.get_executor(), "127.0.0.1:1", "", 5));
  EXPECT_FALSE(client::spawn_hc_connection(io.get_executor(), "", "tok", 5));
  EXPECT_EQ(io.poll(), 0u);
}

class HealthCheck : public test::TempHome {
 protected:
  // Makes the client's "key" option that of the running server, so it must come before a
  // connection starts. A failed ASSERT leaves just this helper, and the test goes on.
  void serve(const RendezvousTestServer& rv) { ASSERT_TRUE(Config::set_option("key", rv.key())); }
};

// Each reading of the clock moves it one second on, so the silence the task
// sees grows by a second per tick; the end of the stepped time tells at which
// silence the connection was given up.
struct SteppedClock {
  // Shared with the clock function that timing() hands out, so the count stays valid in the
  // connection and can still be read here after the connection has ended.
  std::shared_ptr<std::atomic<int64_t>> reads = std::make_shared<std::atomic<int64_t>>(0);
  client::HcTiming timing() const {
    client::HcTiming t;
    t.now = [reads = reads] { return std::chrono::steady_clock::time_point(std::chrono::seconds(reads->fetch_add(1))); };
    t.tick = 5ms;
    return t;
  }
  // fetch_add gives the value before the addition, so the first reading is second 0 and the last
  // one is the count less one.
  int64_t last_second() const { return reads->load() - 1; }
};

TEST_F(HealthCheck, SilenceEndsTheConnection) {
  struct Case {
    std::vector<std::string> options;
    bool keep_alive_logged;
  };
  const Case cases[] = {
      {{}, false},
      {{"--hc-keep-alive", "20"}, true},
      {{"--hc-keep-alive", "0"}, false},
      {{"--hc-keep-alive", "-3"}, false},
  };
  for (const auto& c : cases) {
    RendezvousTestServer rv(c.options);
    serve(rv);
    wyq_common::log::Capture logs;
    asio::io_context io;
    // The handle has to stay in scope through the run: dropping it would end the task before the
    // silence does.
    auto [handle, receiver] = client::hc_channel(io.get_executor());
    SteppedClock clock;
    auto ended = test::run(io, client::hc_connection(rv.host(), "tok", std::move(receiver), clock.timing()));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message, "HC connection is timeout");
    EXPECT_EQ(logs.count("keep_alive: 20000ms"), c.keep_alive_logged ? 1u : 0u);
    EXPECT_EQ(logs.count_containing("keep_alive:"), c.keep_alive_logged ? 1u : 0u);
    if (c.options.empty()) {
      // No frame after the start: 90 s of silence pass, the tick after them ends it.
      EXPECT_EQ(clock.last_second(), 91);
    } else if (c.keep_alive_logged) {
      // A keep-alive of 20 s shortens the silence that is allowed. The bound of 61 is loose
      // because the second at which the server's frame arrives depends on real scheduling.
      EXPECT_LT(clock.last_second(), 91 - 30);
    } else {
      // Values of 0 and below keep the default limit. The end may come later than 91, since a
      // frame from the server starts the silence anew.
      EXPECT_GE(clock.last_second(), 91);
    }
    auto hc = rv.wait_for(RendezvousTestServer::is("tcp", "hc"), 1);
    ASSERT_EQ(hc.size(), 1u);
    EXPECT_EQ(hc[0]["token"], "tok");
    EXPECT_TRUE(hc[0]["encrypted"].get<bool>());
  }
}

// Dropping the handle ends the task at once, with nothing more sent.
TEST_F(HealthCheck, DroppedHandleEndsTheTask) {
  RendezvousTestServer rv({"--hc-keep-alive", "30"});
  serve(rv);
  wyq_common::log::Capture logs;
  asio::io_context io;
  // The thread starts before anything is posted; without the guard run() would find no work and
  // return at once.
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  std::optional<client::HcHandle> handle;
  asio::post(io, [&] { handle = client::spawn_hc_connection(io.get_executor(), rv.host(), "tok", 1); });
  // The registration must have arrived before the handle is dropped, or the task could end with
  // nothing sent and the count below would be 0.
  ASSERT_EQ(rv.wait_for(RendezvousTestServer::is("tcp", "hc"), 1).size(), 1u);
  asio::post(io, [&] { handle.reset(); });
  auto closed = rv.wait_for(RendezvousTestServer::is("tcp_closed"), 1);
  // With the guard gone, run() returns once the task is done, and after the join both the log and
  // the handle are no longer touched by the loop thread.
  work.reset();
  loop.join();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(logs.count("HC connection is closed as controlling connection exits"), 1u);
  size_t sent = 0;
  for (const auto& e : rv.events()) sent += e.value("ev", "") == "tcp";
  EXPECT_EQ(sent, 1u);
}

TEST_F(HealthCheck, ServerCloseIsReported) {
  RendezvousTestServer rv({"--hc-close"});
  serve(rv);
  asio::io_context io;
  auto [handle, receiver] = client::hc_channel(io.get_executor());
  auto ended = test::run(io, client::hc_connection(rv.host(), "tok", std::move(receiver), {}));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "Rendezvous connection is reset by the peer");
}

}  // namespace
