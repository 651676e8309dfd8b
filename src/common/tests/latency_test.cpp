#include <gtest/gtest.h>

#include <asio.hpp>

#include "asio_test_support.h"
#include "common/probes/server_latency.h"
#include "temp_home.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/servers.h"

namespace {

using wyq_common::config::Config;
using wyq_common::config::Config2;

class LatencyTest : public test::TempHome {
 protected:
  void SetUp() override {
    test::TempHome::SetUp();
    Config::set_options({});
    {
      // The table is the process's too: another test's latencies would join this one's.
      wyq_common::config::SERVER_LATENCIES().set({});
    }
    saved_ = Config2::get();
    auto c = saved_;
    c.serial = 4;  // a server list is taken from the options from this serial on
    ASSERT_TRUE(Config2::set(c).has_value());
  }
  // The record is the process's: a later test in the same process would see this serial.
  void TearDown() override {
    (void)Config2::set(saved_);
    test::TempHome::TearDown();
  }
  Config2 saved_;
};

// Records what each probe was given; delays chosen per target.
struct Probes {
  std::map<std::string, int> delay_ms;
  std::vector<std::string> targets;

  common::LatencyConnect connect() {
    return [this](std::string target, uint64_t timeout_ms) -> asio::awaitable<wyq_common::Result<wyq_common::Stream>> {
      targets.push_back(target);
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(delay_ms[target]));
      co_await t.async_wait(asio::use_awaitable);
      co_return co_await common::default_latency_connect()(target, timeout_ms);
    };
  }
};

TEST_F(LatencyTest, TheFastestServerIsChosenAndTheTableCleared) {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::acceptor b(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string slow = "127.0.0.1:" + std::to_string(a.local_endpoint().port());
  const std::string fast = "127.0.0.1:" + std::to_string(b.local_endpoint().port());
  const std::string refused = "127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();
  Config::set_option("rendezvous-servers", slow + "," + fast + "," + refused);
  ASSERT_EQ(Config::get_rendezvous_servers().size(), 3u);

  Probes probes;
  probes.delay_ms = {{slow, 150}, {fast, 10}};
  test::run(io, common::test_rendezvous_server_async(probes.connect()));
  EXPECT_EQ(Config2::get().rendezvous_server, fast);
  EXPECT_TRUE(wyq_common::config::SERVER_LATENCIES().get().empty());
}

TEST_F(LatencyTest, LatenciesAreRecordedUnderTheListedAddress) {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string listed = "127.0.0.1:" + std::to_string(a.local_endpoint().port());
  Probes probes;
  // A bare host gets the default port for the probe but is recorded as listed.
  test::run(io, common::probe_rendezvous_latency(listed, probes.connect()));
  test::run(io, common::probe_rendezvous_latency("127.0.0.1", probes.connect()));
  EXPECT_EQ(probes.targets, (std::vector<std::string>{listed, "127.0.0.1:21116"}));
  const auto map = wyq_common::config::SERVER_LATENCIES().get();
  ASSERT_TRUE(map.count(listed));
  EXPECT_GE(map.at(listed), 0);
  EXPECT_TRUE(map.count("127.0.0.1"));
}

TEST_F(LatencyTest, OneServerIsNotMeasured) {
  Config::set_option("custom-rendezvous-server", "127.0.0.1:1");
  Probes probes;
  asio::io_context io;
  test::run(io, common::test_rendezvous_server_async(probes.connect()));
  EXPECT_TRUE(probes.targets.empty());
}

}  // namespace
