// The wake-lock thread's handling of the reported counts and of the option.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/wakelock.h"
#include "temp_home.h"
#include "wyq_common/config.h"
#include "wyq_common/log.h"

namespace {

using namespace server;
using wyq_common::config::Config;

struct RecordingLocker final : WakeLocker {
  std::vector<std::string> calls;
  void take(bool display) override { calls.push_back(display ? "take display" : "take"); }
  void release() override { calls.push_back("release"); }
};

std::optional<bool> applied_keep_awake() {
  std::lock_guard lock(WAKELOCK_KEEP_AWAKE().mu);
  return WAKELOCK_KEEP_AWAKE().value;
}

class WakelockKeeperTest : public test::TempHome {
 protected:
  void SetUp() override {
    test::TempHome::SetUp();
    // The settings are read once per process: start every test from the default.
    ASSERT_TRUE(Config::set_option("keep-awake-during-incoming-sessions", ""));
  }
};

TEST_F(WakelockKeeperTest, TakesOnALockHoldsItAndDropsItOnZero) {
  wyq_common::log::Capture log;
  RecordingLocker locker;
  auto [tx, rx] = wakelock_channel();
  for (size_t total : {1, 2, 0, 0}) ASSERT_TRUE(tx.send({total, 0}));
  ASSERT_TRUE(tx.send({3, 3}));
  {
    auto gone = std::move(tx);
  }
  std::vector<AuthedCounts> handled;
  run_wakelock_loop(std::move(rx), locker, [&](AuthedCounts c) { handled.push_back(c); });
  EXPECT_EQ(handled.size(), 5u);
  // The last count took a lock again; the closed channel drops it.
  EXPECT_EQ(locker.calls, (std::vector<std::string>{"take display", "release", "take display", "release"}));
  EXPECT_EQ(log.count("drop wakelock"), 2u) << "a zero while nothing is held logs nothing";
  EXPECT_EQ(log.count_containing("wakelock receive error: "), 1u);
  EXPECT_EQ(applied_keep_awake(), true);
}

TEST_F(WakelockKeeperTest, OnlyExactlyNTurnsKeepingAwakeOff) {
  struct Case {
    const char* option;
    bool keeps_awake;
  };
  for (const Case c : {Case{"N", false}, Case{"n", true}, Case{"No", true}, Case{"Y", true}, Case{"", true}}) {
    SCOPED_TRACE(c.option);
    ASSERT_TRUE(Config::set_option("keep-awake-during-incoming-sessions", c.option));
    EXPECT_EQ(keep_awake_during_sessions(), c.keeps_awake);
    RecordingLocker locker;
    WakelockKeeper keeper(locker);
    keeper.handle(1);
    EXPECT_EQ(keeper.held(), c.keeps_awake);
    EXPECT_EQ(applied_keep_awake(), c.keeps_awake);
    EXPECT_EQ(locker.calls.size(), c.keeps_awake ? 1u : 0u);
  }
}

TEST_F(WakelockKeeperTest, SwitchingTheOptionOffDropsAHeldLock) {
  RecordingLocker locker;
  WakelockKeeper keeper(locker);
  keeper.handle(2);
  ASSERT_TRUE(Config::set_option("keep-awake-during-incoming-sessions", "N"));
  keeper.handle(2);
  EXPECT_FALSE(keeper.held());
  EXPECT_EQ(locker.calls, (std::vector<std::string>{"take display", "release"}));
}

TEST_F(WakelockKeeperTest, DefaultLockRecordsWhatItTakes) {
  wyq_common::log::Capture log;
  auto locker = make_default_wake_locker();
  WakelockKeeper keeper(*locker);
  keeper.handle(1);
  keeper.handle(0);
  EXPECT_EQ(log.count("new wakelock, require display on: true"), 1u);
  EXPECT_EQ(log.count("drop wakelock"), 1u);
}

TEST(WakelockChannel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = wakelock_channel();
  ASSERT_TRUE(tx.send({1, 1}));
  EXPECT_EQ(rx.recv(), AuthedCounts(1, 1));
  {
    auto gone = std::move(rx);
  }
  EXPECT_FALSE(tx.send({1, 1}));
}

}  // namespace
