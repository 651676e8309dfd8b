// The sync with the root service when no root service answers, on a clock the test moves.

#include <gtest/gtest.h>

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <thread>

#include "manual_clock.h"
#include "server/start/start.h"
#include "temp_home.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"

namespace {

using namespace std::chrono_literals;

class ConfigSync : public test::TempHome {
 protected:
  void SetUp() override {
    test::TempHome::SetUp();
    // A channel name of its own: no root service listens on it.
    wyq_common::config::set_app_name("PtSyncT" + std::to_string(::getpid()));
  }
  void TearDown() override {
    wyq_common::config::set_app_name("PellamTarnovel");
    test::TempHome::TearDown();
  }
};

TEST_F(ConfigSync, KeepsTryingAtTheLastIntervalAfterItsTries) {
  wyq_common::log::Capture logs;
  asio::io_context io;
  // Holds timers of `io`: goes first.
  test_support::ManualClock clock;
  auto signal = std::make_shared<server::SyncSignal::Channel>(io, 1);
  server::SyncStats stats;
  server::SyncTiming timing;
  timing.tries = 3;
  asio::co_spawn(io, server::sync_config_with_root(server::SyncSignal(signal), timing, clock, &stats),
                 [](std::exception_ptr) {});
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });

  const std::chrono::milliseconds expected[] = {300ms, 600ms, 900ms, 900ms, 900ms, 900ms};
  uint64_t seen = 0;
  for (size_t i = 0; i < std::size(expected); ++i) {
    auto due = clock.next_due_after(seen);
    ASSERT_TRUE(due) << "wait " << i;
    EXPECT_EQ(*due - clock.now(), expected[i]) << "wait " << i;
    seen = clock.parks();
    // The start stops waiting once the tries are used up, not before.
    EXPECT_EQ(signal->ready(), i >= 3) << "wait " << i;
    clock.advance_to(*due);
  }
  ASSERT_TRUE(clock.next_due_after(seen));
  EXPECT_GE(stats.attempts, 6u);
  EXPECT_EQ(logs.count("#1 try: failed to connect to ipc_service"), 1u);
  EXPECT_EQ(logs.count("#3 try: failed to connect to ipc_service"), 1u);
  EXPECT_EQ(logs.count("#4 try: failed to connect to ipc_service"), 0u);
  EXPECT_EQ(logs.count("skipped config sync"), 0u);

  io.stop();
  loop.join();
}

TEST(ConfigSyncRecords, EmptyConfig) {
  wyq_common::config::Config c;
  EXPECT_TRUE(server::is_empty_config(c));
  c.id = "123";
  EXPECT_TRUE(server::is_empty_config(c));  // no key pair
  c.key_pair.secret_key = {1, 2, 3};
  EXPECT_FALSE(server::is_empty_config(c));
  c.id.clear();
  EXPECT_TRUE(server::is_empty_config(c));
  c.enc_id = "00abc";
  EXPECT_FALSE(server::is_empty_config(c));
}

}  // namespace
