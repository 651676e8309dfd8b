// The shared value slot and the wake-up signal: what a second thread sees, and that
// a notice given before the wait is not lost.

#include <chrono>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "channel/signal.h"
#include "channel/slot.h"

namespace {

using namespace std::chrono_literals;

TEST(ChannelSlot, GetSetExchangeAndChangeInPlace) {
  channel::Slot<std::string> slot("a");
  EXPECT_EQ(slot.get(), "a");
  slot.set("b");
  EXPECT_EQ(slot.exchange("c"), "b");
  // The callable works on the stored value itself and its result comes back: "c" grows to "cd", so
  // 2 is returned.
  EXPECT_EQ(slot.with([](std::string& v) {
    v += "d";
    return v.size();
  }),
            2u);
  EXPECT_EQ(slot.get(), "cd");
}

TEST(ChannelSlot, OptionalTakesAndFillsOnce) {
  channel::Slot<std::optional<int>> slot;
  EXPECT_EQ(slot.take(), std::nullopt);
  EXPECT_TRUE(slot.set_once(1));
  // Only an empty slot can be filled: the second call leaves 1 in place, and 3 is accepted later
  // because take emptied the slot.
  EXPECT_FALSE(slot.set_once(2));
  EXPECT_EQ(slot.get(), 1);
  EXPECT_EQ(slot.take(), 1);
  EXPECT_EQ(slot.get(), std::nullopt);
  EXPECT_TRUE(slot.set_once(3));
}

TEST(ChannelSlot, ChangesFromManyThreadsAreNotLost) {
  channel::Slot<int> slot;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // The whole increment runs inside one with call; a get followed by a set would let two
      // threads start from the same number and lose a count.
      for (int i = 0; i < 10000; ++i) slot.with([](int& v) { ++v; });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(slot.get(), 40000);
}

TEST(ChannelSlot, SharedMutexLetsReadersInTogether) {
  channel::Slot<int, std::shared_mutex> slot(7);
  const auto& reader = slot;
  // A read on another thread ends while this one still holds the lock.
  EXPECT_EQ(reader.with([&](const int& v) {
    int other = 0;
    // The join happens inside the callback, so a lock that kept other readers out would hang here.
    // Both reads see 7, hence 14.
    std::thread([&] { other = reader.get(); }).join();
    return v + other;
  }),
            14);
  EXPECT_EQ(slot.exchange(8), 7);
  EXPECT_EQ(slot.get(), 8);
}

TEST(ChannelSignal, NoticeBeforeTheWaitIsKeptAndAutoResetLowersIt) {
  channel::Signal signal;
  signal.notify();
  // A zero wait can only succeed on the earlier notice, and it uses that notice up, so the next
  // wait runs out.
  EXPECT_TRUE(signal.wait_for(0ms));
  EXPECT_FALSE(signal.raised());
  EXPECT_FALSE(signal.wait_for(1ms));
}

TEST(ChannelSignal, LatchedStaysRaisedForEveryWaiter) {
  channel::Signal signal(channel::Signal::Reset::Latched);
  EXPECT_FALSE(signal.wait_for(1ms));
  signal.notify();
  EXPECT_TRUE(signal.wait_for(0ms));
  // A wait does not lower a latched signal; reset does.
  EXPECT_TRUE(signal.wait_for(0ms));
  signal.reset();
  EXPECT_FALSE(signal.raised());
}

TEST(ChannelSignal, WakesAWaitingThread) {
  channel::Signal signal;
  std::thread waiter([&] { signal.wait(); });
  // This may run before the waiter reaches wait; the join returns in either order because the
  // notice is kept.
  signal.notify();
  waiter.join();
  EXPECT_FALSE(signal.raised());
}

}  // namespace
