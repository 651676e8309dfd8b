// The local pointer record and the poller that fills it while connections run.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "server/input/input_service.h"
#include "server/input/input_state.h"

namespace {

using namespace server::input_service;
using namespace std::chrono_literals;
using Pair = std::pair<int32_t, int32_t>;

// The poller's pointer: a script of answers (the last repeats), and the count of
// reads so that a test waits for passes instead of time.
struct ScriptedPointer {
  std::mutex mu;
  std::condition_variable read_done;
  std::deque<std::optional<Pair>> script;
  int reads = 0;

  PointerLocationReader reader() {
    return [this]() -> std::optional<Pair> {
      std::lock_guard lock(mu);
      ++reads;
      auto r = script.empty() ? std::nullopt : script.front();
      if (script.size() > 1) script.pop_front();
      read_done.notify_all();
      return r;
    };
  }
  // Waits until `n` more reads than now have happened.
  bool wait_reads(int more) {
    std::unique_lock lock(mu);
    const int target = reads + more;
    return read_done.wait_for(lock, std::chrono::seconds(10), [&] { return reads >= target; });
  }
};

class PointerPoller : public ::testing::Test {
 protected:
  void SetUp() override {
    update_local_pointer_position(input_state, INT32_MIN, INT32_MIN);
    set_pointer_location_reader(pointer.reader());
  }
  void TearDown() override {
    INPUT_POLL_RUNNING().store(false);
    EXPECT_TRUE(wait_input_poll_thread_stopped(input_state, std::chrono::steady_clock::now() + 10s));
    set_pointer_location_reader({});
  }
  ScriptedPointer pointer;
  const server::input_service::InputStatePtr input_record = std::make_shared<server::input_service::InputState>();
  server::input_service::InputState& input_state = *input_record;
};

TEST(PointerRecord, OnlyARealChangeMovesTheChangeTime) {
  server::input_service::InputState input_state;
  update_local_pointer_position(input_state, INT32_MIN, INT32_MIN);
  update_local_pointer_position(input_state, 10, 10);
  const auto first = local_pointer_position(input_state);
  ASSERT_TRUE(first.changed_at);
  EXPECT_EQ(Pair(first.x, first.y), Pair(10, 10));
  for (int i = 0; i < 3; ++i) update_local_pointer_position(input_state, 10, 10);
  EXPECT_EQ(local_pointer_position(input_state).changed_at, first.changed_at);
  update_local_pointer_position(input_state, 11, 10);
  const auto moved = local_pointer_position(input_state);
  EXPECT_GT(*moved.changed_at, *first.changed_at);
  update_local_pointer_position(input_state, 10, 10);
  const auto back = local_pointer_position(input_state);
  EXPECT_GT(*back.changed_at, *moved.changed_at);
  EXPECT_EQ(Pair(back.x, back.y), Pair(10, 10));
}

TEST_F(PointerPoller, APointerThatStaysStillKeepsItsChangeTime) {
  pointer.script = {Pair{10, 10}};
  start_input_poll(input_record);
  ASSERT_TRUE(pointer.wait_reads(1));
  ASSERT_TRUE(pointer.wait_reads(1));  // the first pass has recorded by now
  const auto first = local_pointer_position(input_state);
  ASSERT_TRUE(first.changed_at);
  EXPECT_EQ(Pair(first.x, first.y), Pair(10, 10));
  ASSERT_TRUE(pointer.wait_reads(4));
  EXPECT_EQ(local_pointer_position(input_state).changed_at, first.changed_at);
}

TEST_F(PointerPoller, MovesAreRecordedAndAMissingContextRecordsNothing) {
  pointer.script = {Pair{10, 10}, Pair{11, 10}, std::nullopt};
  start_input_poll(input_record);
  ASSERT_TRUE(pointer.wait_reads(4));
  // The pass without a context left the last known position in place.
  const auto now = local_pointer_position(input_state);
  EXPECT_EQ(Pair(now.x, now.y), Pair(11, 10));
}

TEST_F(PointerPoller, TheRecordForgetsThePositionWhenThePollerStops) {
  pointer.script = {Pair{200, 300}};
  start_input_poll(input_record);
  ASSERT_TRUE(pointer.wait_reads(2));
  EXPECT_EQ(local_pointer_position(input_state).x, 200);
  // As the connection code does when its last connection ends.
  INPUT_POLL_RUNNING().store(false);
  ASSERT_TRUE(wait_input_poll_thread_stopped(input_state, std::chrono::steady_clock::now() + 10s));
  const auto gone = local_pointer_position(input_state);
  EXPECT_EQ(Pair(gone.x, gone.y), Pair(INT32_MIN, INT32_MIN));
  // A later connection starts a new poller, which records again.
  ensure_cursor_position_recorder(input_record);
  EXPECT_TRUE(INPUT_POLL_RUNNING().load());
  ASSERT_TRUE(pointer.wait_reads(2));
  EXPECT_EQ(local_pointer_position(input_state).y, 300);
}

}  // namespace
