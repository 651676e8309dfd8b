// The frame rate a controlling session asks of its peer, from its decoders' statistics.

#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "client/io_loop/fps_control.h"

namespace {

using client::io_loop::DisplayCounters;
using client::io_loop::DisplaySnapshot;
using client::io_loop::FpsInput;
using std::chrono::seconds;

const auto kNow = std::chrono::steady_clock::time_point{} + std::chrono::hours(5);

DisplaySnapshot display(size_t queue, std::optional<uint32_t> decode_fps, DisplayCounters counters = {},
                        uint64_t frames = 30, int64_t index = 0) {
  return DisplaySnapshot{index, queue, decode_fps, frames, counters};
}

TEST(FpsControl, RequestedRate) {
  struct Case {
    const char* what;
    std::vector<DisplaySnapshot> displays;
    bool direct;
    std::optional<uint32_t> custom;
    std::optional<uint32_t> requested;
    std::optional<uint32_t> fps;  // asked of the peer, if anything
  };
  const Case cases[] = {
      {"a direct connection targets 90 % of the decode rate", {display(0, 60)}, true, 120, std::nullopt, 54},
      {"a relayed one 80 %", {display(0, 60)}, false, 120, std::nullopt, 48},
      {"the target never exceeds the chosen rate", {display(0, 60)}, true, 40, std::nullopt, 40},
      {"no chosen rate counts as 30", {display(0, 60)}, true, std::nullopt, std::nullopt, 30},
      {"a chosen rate of 4 counts as 30", {display(0, 100)}, true, 4, std::nullopt, 30},
      {"a chosen rate of 121 counts as 30", {display(0, 100)}, true, 121, std::nullopt, 30},
      {"the rate is never 0", {display(0, 1)}, false, 30, std::nullopt, 1},
      {"a held rate is not asked again", {display(0, 40)}, true, 120, 30, std::nullopt},
      {"two queued frames lower at once while the last request is above the target",
       {display(2, 50)}, true, 120, 60, 45},
      {"a queue longer than half the decode rate lowers, halved below the longest queue",
       {display(10, 10)}, true, 120, 9, 4},
      {"a lowered rate equal to the last request is not asked again", {display(6, 10)}, true, 120, 9, std::nullopt},
      {"the fourth small-queue tick raises when the target is 3 above the request",
       {display(1, 40, {.small_queue_ticks = 3})}, true, 120, 33, 36},
      {"but not when it is only 2 above", {display(1, 40, {.small_queue_ticks = 3})}, true, 120, 34, std::nullopt},
      {"nor before the fourth tick", {display(1, 40, {.small_queue_ticks = 2})}, true, 120, 30, std::nullopt},
      {"every taking display must have had small queues",
       {display(1, 40, {.small_queue_ticks = 3}), display(1, 40, {}, 30, 1)}, true, 120, 30, std::nullopt},
      {"and then they raise together",
       {display(1, 40, {.small_queue_ticks = 3}), display(0, 40, {.small_queue_ticks = 5}, 30, 1)}, true, 120, 30,
       36},
      {"the slowest display sets the target", {display(0, 90), display(0, 20, {}, 30, 1)}, true, 120, std::nullopt,
       18},
      {"a display without a decode rate blocks the control while it shows frames",
       {display(0, 60), display(0, std::nullopt, {.zero_rate_ticks = 13}, 0, 1)}, true, 120, std::nullopt,
       std::nullopt},
      {"and after 15 ticks without frames no longer does",
       {display(0, 60), display(0, std::nullopt, {.zero_rate_ticks = 14}, 0, 1)}, true, 120, std::nullopt, 54},
      {"no display: nothing", {}, true, 120, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FpsInput in{c.displays, 1000, c.direct, c.custom, c.requested, kNow};
    EXPECT_EQ(client::io_loop::decide_fps(in).new_fps, c.fps);
  }
}

TEST(FpsControl, TickCounters) {
  struct Case {
    const char* what;
    DisplaySnapshot d;
    uint64_t elapsed_ms;
    DisplayCounters after;
  };
  const Case cases[] = {
      {"frames clear the zero-rate count", display(0, 60, {.zero_rate_ticks = 7}, 1), 1000, {.small_queue_ticks = 1}},
      {"a rate that rounds to 0 counts as no frames", display(0, 60, {}, 1, 0), 2000,
       {.zero_rate_ticks = 1, .small_queue_ticks = 1}},
      {"two queued frames clear the small-queue count", display(2, 60, {.small_queue_ticks = 3}), 1000, {}},
      {"a display 16 ticks without frames takes no part",
       display(0, 60, {.zero_rate_ticks = 15, .small_queue_ticks = 2}, 0), 1000,
       {.zero_rate_ticks = 16, .small_queue_ticks = 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A second display keeps the control going while the first stops counting.
    FpsInput in{{c.d, display(0, 60, {}, 30, 1)}, c.elapsed_ms, true, 120, std::nullopt, kNow};
    EXPECT_EQ(client::io_loop::decide_fps(in).counters.at(0), c.after);
  }
}

TEST(FpsControl, FreshPicturesForLongQueues) {
  struct Case {
    const char* what;
    size_t queue;
    uint32_t decode_fps;
    DisplayCounters before;
    bool refresh;
  };
  const auto ago = [](int s) { return std::optional(kNow - seconds(s)); };
  const Case cases[] = {
      {"a queue longer than the decode rate", 61, 100, {}, true},
      {"a queue of the decode rate is not", 60, 60, {}, false},
      {"half the queue's capacity caps the limit", 61, 119, {}, true},
      {"a second one 11 s after the first", 61, 100, {.refresh_count = 1, .last_refresh = ago(11)}, true},
      {"not 10 s after", 61, 100, {.refresh_count = 1, .last_refresh = ago(10)}, false},
      {"the 20th is the last", 61, 100, {.refresh_count = 19, .last_refresh = ago(60)}, true},
      {"no 21st", 61, 100, {.refresh_count = 20, .last_refresh = ago(60)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FpsInput in{{display(c.queue, c.decode_fps, c.before, 30, 3)}, 1000, true, 120, std::nullopt, kNow};
    const auto out = client::io_loop::decide_fps(in);
    EXPECT_EQ(out.refresh, c.refresh ? std::vector<int64_t>{3} : std::vector<int64_t>{});
    EXPECT_EQ(out.counters.at(0).refresh_count, c.before.refresh_count + (c.refresh ? 1 : 0));
    EXPECT_EQ(out.counters.at(0).last_refresh, c.refresh ? std::optional(kNow) : c.before.last_refresh);
  }
}

// On the loop's decoder entries: the frame counters start again, the request is
// remembered and the two messages go out.
TEST(FpsControl, RunsOnTheDecoderEntries) {
  client::io_loop::DecoderEntries entries;
  auto& e = entries[2];
  e.decode_fps->set(100);
  e.frame_count->set(50);
  for (int i = 0; i < 70; ++i) ASSERT_TRUE(e.queue->push({}));
  client::SessionConfigCell cell;
  cell.cfg.custom_fps->second = 60;
  std::vector<message::Message> fps, refresh;
  auto run = [&] {
    client::io_loop::run_fps_control(
        entries, 1000, false, cell, kNow, [&](message::Message m) { fps.push_back(std::move(m)); },
        [&](message::Message m) { refresh.push_back(std::move(m)); });
  };
  run();
  // 80 % of 100 is 80, capped by the chosen 60, halved below the 70 queued frames.
  ASSERT_EQ(fps.size(), 1u);
  EXPECT_EQ(fps[0].misc().option().custom_fps, 30);
  EXPECT_EQ(cell.cfg.requested_fps, 30u);
  ASSERT_EQ(refresh.size(), 1u);
  EXPECT_TRUE(refresh[0].misc().refresh_video());
  EXPECT_EQ(e.frame_count->get(), 0u);
  EXPECT_EQ(e.refresh_count, 1u);
  // The next tick finds nothing new to ask: the same rate, a refresh too soon.
  run();
  EXPECT_EQ(fps.size(), 1u);
  EXPECT_EQ(refresh.size(), 1u);
  EXPECT_EQ(e.zero_rate_ticks, 1u);
}

}  // namespace
