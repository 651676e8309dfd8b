// The wake-lock thread's handling of the reported counts and of the option.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/desktop/wakelock.h"
#include "temp_home.h"
#include "wake_bus.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"

namespace {

using namespace server;
using wyq_common::config::Config;

struct RecordingLocker final : WakeLocker {
  std::vector<std::string> calls;
  void take(bool display) override { calls.push_back(display ? "take display" : "take"); }
  void release() override { calls.push_back("release"); }
};

std::optional<bool> applied_keep_awake() { return WAKELOCK_KEEP_AWAKE().get(); }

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
  auto [rx, tx] = channel::Mailbox<AuthedCounts>();
  for (size_t total : {1, 2, 0, 0}) ASSERT_TRUE(tx.push({total, 0}));
  ASSERT_TRUE(tx.push({3, 3}));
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

// The process's wake-lock thread in miniature: the system lock, the loop on its own
// thread, and a way to wait until a pair has been acted on.
class SystemLockLoop {
 public:
  explicit SystemLockLoop(std::chrono::milliseconds retry_every = kWakelockRetry) : locker_(make_default_wake_locker()) {
    WakelockReceiver rx;
    tx_.emplace(rx.sender());
    thread_ = std::thread([this, rx = std::move(rx), retry_every]() mutable {
      run_wakelock_loop(
          std::move(rx), *locker_,
          [this](AuthedCounts) {
            std::lock_guard lock(mu_);
            ++handled_;
            cv_.notify_all();
          },
          retry_every);
    });
  }
  ~SystemLockLoop() {
    tx_.reset();
    thread_.join();
  }
  // Sends the count and waits until the thread has handled it.
  bool send(size_t total) {
    std::unique_lock lock(mu_);
    const size_t want = handled_ + 1;
    if (!tx_->push({total, total})) return false;
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return handled_ >= want; });
  }

 private:
  std::unique_ptr<WakeLocker> locker_;
  std::optional<WakelockSender> tx_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t handled_ = 0;
};

TEST_F(WakelockKeeperTest, SystemLockForCountsOneTwoZeroUnlessTheOptionIsN) {
  struct Case {
    const char* option;
    size_t locks;
  };
  for (const Case c : {Case{"", 1}, Case{"N", 0}}) {
    SCOPED_TRACE(c.option);
    ASSERT_TRUE(Config::set_option("keep-awake-during-incoming-sessions", c.option));
    test::WakeBus bus({});
    wyq_common::log::Capture log;
    {
      SystemLockLoop loop;
      ASSERT_TRUE(loop.send(1));
      EXPECT_EQ(bus.held(), static_cast<int>(c.locks));
      ASSERT_TRUE(loop.send(2));
      EXPECT_EQ(bus.held(), static_cast<int>(c.locks));
      ASSERT_TRUE(loop.send(0));
      EXPECT_TRUE(bus.wait_held(0));
    }
    EXPECT_EQ(bus.calls("logind").size(), c.locks) << "one lock for the whole session";
    EXPECT_EQ(log.count("new wakelock, require display on: true"), c.locks);
    EXPECT_EQ(log.count("drop wakelock"), c.locks);
  }
}

TEST_F(WakelockKeeperTest, ALockThatTookNothingIsRetriedWhileTheCountStaysPositive) {
  test::WakeBus bus({"--logind", "fail", "--gnome", "fail", "--pm", "fail"});
  wyq_common::log::Capture log;
  {
    SystemLockLoop loop(std::chrono::milliseconds(10));
    ASSERT_TRUE(loop.send(1));
    EXPECT_EQ(bus.held(), 0);
    ASSERT_EQ(bus.command("set logind ok"), std::vector<std::string>{});
    EXPECT_TRUE(bus.wait_held(1)) << "no new count came, yet the lock was taken again";
    ASSERT_TRUE(loop.send(1));
    ASSERT_TRUE(loop.send(0));
    EXPECT_TRUE(bus.wait_held(0));
  }
  EXPECT_GE(bus.calls("logind").size(), 3u);
  EXPECT_EQ(log.count("drop wakelock"), 1u);
}

TEST(WakelockChannel, SendFailsOnceTheReceiverIsGone) {
  auto [rx, tx] = channel::Mailbox<AuthedCounts>();
  ASSERT_TRUE(tx.push({1, 1}));
  EXPECT_EQ(rx.pop_blocking(), AuthedCounts(1, 1));
  {
    auto gone = std::move(rx);
  }
  EXPECT_FALSE(tx.push({1, 1}));
}

}  // namespace
