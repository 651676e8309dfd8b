/*
 * Drives the VideoQoS controller directly with hand-set users, displays and delays, and checks the
 * rate, quality ratio and bookkeeping that come out. Most cases run on Clocked, whose time stands
 * still until a case advances it, so first-second and three-second rules are tested to the exact
 * instant. Delay answers, overdue probes and fetch notices move a user's auto_fps, while frame
 * reports and tune_ratio move the shared ratio between its floor and the target set by the newest
 * quality choice. Many cases write controller fields directly, and do so after the setter calls,
 * since those setters change the same fields. The last test checks which holders share one
 * controller.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "server/connection/connection_hooks.h"
#include "server/video/video_loop.h"
#include "server/video/video_qos.h"
#include "temp_home.h"
#include "wyq_common/config/config.h"

namespace {

using namespace std::chrono_literals;
using server::QosUser;
using server::QualityKind;
using server::SteadyClock;
using server::VideoQoS;

// The controller on a clock that moves only when told.
struct Clocked {
  // Shared pointers let the clock's lambdas and this struct see one value. Both are declared ahead
  // of qos because its initializer captures them and members are initialized in declaration order.
  // Starting at 100 hours leaves room to set times in the past, such as an opening ten seconds
  // ago.
  std::shared_ptr<SteadyClock::time_point> now = std::make_shared<SteadyClock::time_point>(SteadyClock::time_point{} + 100h);
  std::shared_ptr<int64_t> wall = std::make_shared<int64_t>(1'700'000'000'000);
  // The steady clock returns the same instant until advance is called, but each wall reading adds
  // a millisecond. Two quality choices made one after the other therefore get different times, and
  // the later one is the newer without any waiting.
  VideoQoS qos{server::QosClock{.steady = [n = now] { return *n; }, .wall_ms = [w = wall] { return (*w)++; }}};

  void advance(SteadyClock::duration d) { *now += d; }
  // What add_user makes, without reading the options.
  QosUser& fresh_user(server::ConnId id) {
    // Assigning a whole QosUser puts every other field back to its default, also when the id was
    // already in use.
    qos.users[id] = QosUser{.opened_at = *now};
    return qos.users[id];
  }
  // A user past its first second, as most cases want.
  QosUser& settled_user(server::ConnId id) {
    // An opening ten seconds back puts the user past the first-second limit without moving the
    // clock, which would also bring the next ratio adjustment closer.
    qos.users[id] = QosUser{.opened_at = *now - 10s};
    return qos.users[id];
  }
};

// A nonzero image_quality decides alone and custom counts only beside 0: {2, 0x3200} gives Low,
// not the custom 1.0. With 0, the small numbers 2, 3 and 4 still mean the three named levels,
// while 0x3200, which is 50 << 8, gives 1.0. A tenth of that, 5 << 8, is expected at 0.2 and not
// 0.1, so small custom values stop at a lower bound. The rows without a kind must leave both the
// choice and the default ratio of 0.67 alone.
TEST(VideoQoSQuality, ChoiceFromTheTwoOptionFields) {
  struct Case {
    int32_t image_quality, custom;
    std::optional<QualityKind> kind;  // none: nothing changes
    float ratio;
  } cases[] = {
      {0, 0x3200, QualityKind::Custom, 1.0f},
      {0, 5 << 8, QualityKind::Custom, 0.2f},
      {0, 1, QualityKind::Custom, 0.2f},
      {0, 5, QualityKind::Custom, 0.2f},
      {0, 2, QualityKind::Low, 0.5f},
      {0, 3, QualityKind::Balanced, 0.67f},
      {0, 4, QualityKind::Best, 1.5f},
      {2, 0x3200, QualityKind::Low, 0.5f},
      {3, 0, QualityKind::Balanced, 0.67f},
      {4, 0, QualityKind::Best, 1.5f},
      {0, 0, std::nullopt, 0.67f},
      {1, 0x3200, std::nullopt, 0.67f},
      {5, 0x3200, std::nullopt, 0.67f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.image_quality << "/" << c.custom);
    // A new controller for each row, so that no earlier choice can supply the target of a row that
    // changes nothing.
    Clocked t;
    t.settled_user(1);
    t.qos.set_image_quality(1, c.image_quality, c.custom);
    const auto& q = t.qos.users[1].quality;
    ASSERT_EQ(q.has_value(), c.kind.has_value());
    if (q) {
      EXPECT_EQ(q->kind, *c.kind);
      // The starting value of the wall clock: the choice has to be stamped with its first reading.
      EXPECT_EQ(q->time_ms, 1'700'000'000'000);
    }
    EXPECT_FLOAT_EQ(t.qos.ratio, c.ratio);
    EXPECT_FLOAT_EQ(t.qos.target_ratio(), c.ratio);
  }
  Clocked t;
  // Connection 9 has no entry, so its Best must not reach the shared ratio, which stays at the
  // default.
  t.qos.set_image_quality(9, 4, 0);  // unknown connection
  EXPECT_FLOAT_EQ(t.qos.ratio, 0.67f);
}

// Time decides, not the id or the level. User 2 picks Best (1.5) first and user 1 picks Low (0.5)
// a millisecond later by the wall clock, so 0.5 applies to both. Taking the highest id or the best
// level would give 1.5.
TEST(VideoQoSQuality, TheLaterChoiceSetsTheTargetForEveryone) {
  Clocked t;
  t.settled_user(1);
  t.settled_user(2);
  t.qos.set_image_quality(2, 4, 0);
  t.qos.set_image_quality(1, 2, 0);
  EXPECT_FLOAT_EQ(t.qos.target_ratio(), 0.5f);
  EXPECT_FLOAT_EQ(t.qos.ratio, 0.5f);
  ASSERT_TRUE(t.qos.newest_quality());
  EXPECT_EQ(t.qos.newest_quality()->kind, QualityKind::Low);
}

// The floor depends on the newest choice, the bitrate and the present ratio. The Best rows fit
// 1000 kbit/s * ratio / bitrate held within 0.2 to 0.6: 2000 gives 0.5, 500 would give 2.0 and is
// cut to 0.6, 100000 would give 0.01 and is raised to 0.2. Balanced and no choice share 0.335,
// half of 0.67, at 2000. Low and custom stay at 0.1.
TEST(VideoQoSQuality, RatioFloor) {
  struct Case {
    const char* name;
    std::optional<int32_t> image_quality;
    uint32_t bitrate;
    float ratio, floor;
  } cases[] = {
      {"best at 2000 kbit/s", 4, 2000, 1.0f, 0.5f},
      {"balanced at 2000 kbit/s", 3, 2000, 1.0f, 0.335f},
      {"no choice at 2000 kbit/s", std::nullopt, 2000, 1.0f, 0.335f},
      {"best without a bitrate", 4, 0, 1.0f, 0.6f},
      {"best at a low bitrate", 4, 500, 1.0f, 0.6f},
      {"best at a very high bitrate", 4, 100000, 1.0f, 0.2f},
      {"balanced at a very high bitrate", 3, 100000, 0.67f, 0.1f},
      {"balanced without a bitrate", 3, 0, 0.67f, 0.335f},
      {"low", 2, 2000, 0.5f, 0.1f},
      {"custom", 0, 0, 1.0f, 0.1f},
  };
  for (const auto& c : cases) {
    Clocked t;
    t.settled_user(1);
    // 0x3200 matters only in the custom row, where image_quality is 0; the other levels ignore it.
    // The choice itself sets the ratio, so the row's own ratio has to be written after it.
    if (c.image_quality) t.qos.set_image_quality(1, *c.image_quality, 0x3200);
    t.qos.bitrate = c.bitrate;
    t.qos.ratio = c.ratio;
    EXPECT_FLOAT_EQ(t.qos.ratio_floor(), c.floor) << c.name;
  }
}

// Values out of range are replaced when read. A ratio must lie in 0.1 to 40, both ends included,
// else it becomes 0.67. NAN needs its own row because every ordered comparison with it is false,
// so a test for "too small or too large" alone would let it through. A rate outside 1 to 120 is
// read as 30, hence the 33.3 ms for 0 and 121.
TEST(VideoQoSLoop, RatioAndFrameIntervalAsTheLoopReadsThem) {
  struct RatioCase {
    float stored, read;
  } ratios[] = {{0.05f, 0.67f}, {41.0f, 0.67f}, {NAN, 0.67f}, {0.1f, 0.1f}, {40.0f, 40.0f}, {1.2f, 1.2f}};
  for (const auto& c : ratios) {
    VideoQoS qos;
    qos.ratio = c.stored;
    EXPECT_FLOAT_EQ(qos.read_ratio(), c.read) << c.stored;
    EXPECT_FLOAT_EQ(qos.ratio, c.read) << "stored back";
  }
  struct FpsCase {
    uint32_t fps;
    SteadyClock::duration interval;
  } rates[] = {{15, 66'666'667ns}, {0, 33'333'333ns}, {121, 33'333'333ns}, {120, 8'333'333ns}, {1, 1s}};
  for (const auto& c : rates) {
    VideoQoS qos;
    qos.fps = c.fps;
    // The interval is held in whole clock ticks, so 1/15 s cannot be exact; the tolerance is 10
    // ns.
    EXPECT_NEAR(std::chrono::duration<double>(qos.frame_interval()).count(),
                std::chrono::duration<double>(c.interval).count(), 1e-8)
        << c.fps;
  }
  VideoQoS qos;
  EXPECT_EQ(qos.refresh_fps(), 15u) << "no users";
}

// Values outside the range are ignored, not pulled to the nearest end: 121 leaves the field empty
// where clamping would store 120. The same rule holds for the limit a user sets and for the rate
// its peer reports.
TEST(VideoQoSUsers, RateSettersTakeOneToOneHundredTwenty) {
  struct Case {
    uint32_t value;
    std::optional<uint32_t> stored;
  } cases[] = {{0, std::nullopt}, {121, std::nullopt}, {120, 120}, {1, 1}, {45, 45}};
  for (const auto& c : cases) {
    Clocked t;
    t.settled_user(1);
    t.qos.set_custom_fps(1, c.value);
    t.qos.set_peer_fps(1, c.value);
    EXPECT_EQ(t.qos.users[1].custom_fps, c.stored) << c.value;
    EXPECT_EQ(t.qos.users[1].peer_auto_fps, c.stored) << c.value;
  }
  Clocked t;
  t.qos.set_custom_fps(3, 60);
  t.qos.set_peer_fps(3, 60);
  t.qos.set_record(3, true);
  EXPECT_TRUE(t.qos.users.empty()) << "an unknown connection is not created";
}

// Time alone does not raise the rate. Five seconds after opening, with no delay sample and no
// fetch notice, the user is still at 15 and its probe_state is still 0.
TEST(VideoQoSUsers, FreshUserStaysAtFifteenUntilItsFirstSample) {
  Clocked t;
  t.fresh_user(1);
  EXPECT_EQ(t.qos.refresh_fps(), 15u);
  t.advance(5s);
  EXPECT_EQ(t.qos.refresh_fps(), 15u);
  EXPECT_EQ(static_cast<uint8_t>(t.qos.users[1].probe_state), 0);
  t.qos.set_record(1, true);
  EXPECT_TRUE(t.qos.any_recording());
}

// The case below writes a config option, so it runs on the TempHome fixture and not as a plain
// TEST.
class VideoQoSOptions : public test::TempHome {};

// add_user reads the option, and the comparison is exact: a lower-case "n", "No" and an empty
// value all leave adaptation on.
TEST_F(VideoQoSOptions, AdaptiveQualityOffOnlyForN) {
  struct Case {
    const char* value;
    bool abr;
  } cases[] = {{"N", false}, {"Y", true}, {"", true}, {"n", true}, {"No", true}};
  for (const auto& c : cases) {
    wyq_common::config::Config::set_option("enable-abr", c.value);
    Clocked t;
    // Starting from the opposite value shows that add_user writes the flag; otherwise a row could
    // pass on what was there before.
    t.qos.abr = !c.abr;
    // Leftovers of an earlier connection with the same id. If add_user kept them, a new connection
    // would begin under pressure and at someone else's rate.
    t.settled_user(1).bad = 3;
    t.qos.users[1].auto_fps = 60;
    t.qos.add_user(1);
    EXPECT_EQ(t.qos.abr, c.abr) << c.value;
    EXPECT_EQ(t.qos.users[1].bad, 0u) << "a fresh entry replaces the old one";
    EXPECT_FALSE(t.qos.users[1].auto_fps);
    EXPECT_EQ(t.qos.users[1].opened_at, *t.now);
  }
  // Empties the option again so that the last row's value does not stay set after this test.
  wyq_common::config::Config::set_option("enable-abr", "");
}

// Removing one of several users only refreshes the rate; removing the last one resets the quality
// state but leaves the displays registered, with their frame counts at zero. Dropping the displays
// too would lose can_change_quality for a loop that is still running.
TEST(VideoQoSUsers, LastUserLeavingRestoresDefaultsButKeepsRunningLoops) {
  Clocked t;
  t.settled_user(1).auto_fps = 60;
  t.settled_user(2).auto_fps = 60;
  t.qos.set_image_quality(1, 4, 0);
  t.qos.add_display("monitor0");
  t.qos.set_can_change_quality("monitor0", true);
  t.qos.report_display_frames("monitor0", 40);
  // These four values all differ from the defaults, so each reset can be seen. They are written
  // after the calls above, which may set the same fields.
  t.qos.bitrate = 3000;
  t.qos.abr = false;
  t.qos.fps = 12;
  t.qos.ratio = 1.3f;

  t.qos.remove_user(2);
  // The stale 12 is replaced although no delay arrived. User 1 has an auto_fps of 60 but no limit
  // of its own, and the result is held at 30.
  EXPECT_EQ(t.qos.fps, 30u) << "refreshed over the remaining user";
  EXPECT_FLOAT_EQ(t.qos.ratio, 1.3f);

  // Moves the clock off its starting instant, so last_adjust equal to now can only come from the
  // reset.
  t.advance(1min);
  t.qos.remove_user(1);
  EXPECT_EQ(t.qos.fps, 30u);
  EXPECT_FLOAT_EQ(t.qos.ratio, 0.67f);
  EXPECT_EQ(t.qos.bitrate, 0u);
  EXPECT_TRUE(t.qos.abr);
  EXPECT_TRUE(t.qos.users.empty());
  EXPECT_EQ(t.qos.last_adjust, *t.now);
  // The loop of monitor0 still runs and registers only when it starts again.
  ASSERT_TRUE(t.qos.displays.contains("monitor0"));
  EXPECT_TRUE(t.qos.displays["monitor0"].can_change_quality);
  // The 40 frames reported earlier are gone, so they cannot make the screen look dynamic for the
  // next viewer.
  EXPECT_EQ(t.qos.displays["monitor0"].frame_count, 0u);
  // The injected clock survives the reset.
  EXPECT_EQ(t.qos.clock.now(), *t.now);
}

// ---- quality ratio control ----

struct TuneCase {
  // One row of the ratio table. samples and bad run in parallel: entry i of each belongs to user i
  // + 1, so both lists need the same length.
  const char* name;
  std::vector<std::vector<uint32_t>> samples;  // one list per user
  std::vector<uint64_t> bad;                   // per user
  // Whether the screen counts as moving; a calm user's ratio rises only then.
  bool dynamic;
  uint32_t bitrate;
  // The ratio set before the call and the one expected after it.
  float before, after;
};

// Two bad samples count as pressure and lower the ratio: 0.6 * 0.95 = 0.57 below 200 ms, 0.6 *
// 0.85 = 0.51 at 400 ms, and 0.6 * 0.7 = 0.42 there once bad is 3. Without pressure a dynamic
// screen raises it: 0.5 * 1.15 = 0.575 at 20 ms. At a known bitrate of 3000 a rise from 0.6 is
// limited to 150/3000, or 5%, giving 0.63, while 0.4 still gets its full 15% and reaches 0.46.
TEST(VideoQoSTune, RatioFollowsPressureAndScreenActivity) {
  const TuneCase cases[] = {
      {"calm and slow: nothing", {{200, 200}}, {0}, true, 0, 0.6f, 0.6f},
      {"no samples counts as 150: nothing", {{}}, {0}, true, 0, 0.6f, 0.6f},
      {"calm, still screen: nothing", {{20}}, {0}, false, 0, 0.6f, 0.6f},
      {"calm fast dynamic: +15%", {{20}}, {0}, true, 0, 0.5f, 0.575f},
      {"calm medium dynamic: +10%", {{70}}, {0}, true, 0, 0.5f, 0.55f},
      {"calm 120 ms dynamic: +5%", {{120}}, {0}, true, 0, 0.5f, 0.525f},
      {"rise capped at the target", {{20}}, {0}, true, 0, 0.66f, 0.67f},
      {"rise capped to +150 kbit/s", {{20}}, {0}, true, 3000, 0.6f, 0.63f},
      {"no cap below 0.5", {{20}}, {0}, true, 3000, 0.4f, 0.46f},
      {"pressed below 200", {{100, 120}}, {2}, false, 0, 0.6f, 0.57f},
      {"pressed 250", {{250}}, {2}, false, 0, 0.6f, 0.54f},
      {"pressed 400", {{400}}, {2}, false, 0, 0.6f, 0.51f},
      {"pressed 400 three times", {{400}}, {3}, false, 0, 0.6f, 0.42f},
      {"pressed 800", {{800}}, {2}, false, 0, 0.6f, 0.48f},
      {"pressed 800 three times: down to the floor", {{800}}, {3}, false, 0, 0.6f, 0.335f},
      {"the worst user decides", {{100}, {800}}, {2, 2}, false, 0, 0.6f, 0.48f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clocked t;
    for (size_t i = 0; i < c.samples.size(); ++i) {
      auto& u = t.settled_user(static_cast<server::ConnId>(i + 1));
      u.delay_samples.assign(c.samples[i].begin(), c.samples[i].end());
      u.bad = c.bad[i];
    }
    t.qos.add_display("monitor0");
    t.qos.set_can_change_quality("monitor0", true);
    // Nonzero, so that the reset to 0 is visible after each row, also where the ratio stays as it
    // was.
    t.qos.displays["monitor0"].frame_count = 9;
    t.qos.bitrate = c.bitrate;
    t.qos.ratio = c.before;
    const auto adjusted_at = t.qos.last_adjust;
    t.advance(5s);
    t.qos.tune_ratio(c.dynamic);
    EXPECT_NEAR(t.qos.ratio, c.after, 1e-5);
    EXPECT_EQ(t.qos.displays["monitor0"].frame_count, 0u);
    // Mirrors when a round counts as an adjustment. A single calm user with no samples, or with
    // 150 ms or more, leaves last_adjust alone. The still-screen row does count: at 20 ms its
    // ratio stays 0.6, yet the time moves forward and the next round has to wait.
    const bool acted = !(c.bad[0] < 2 && c.samples.size() == 1 &&
                         (c.samples[0].empty() || c.samples[0][0] >= 150));
    EXPECT_EQ(t.qos.last_adjust, acted ? *t.now : adjusted_at);
    for (auto& [id, u] : t.qos.users) {
      if (u.bad >= 2) {
        EXPECT_TRUE(u.ratio_applied);
        // After a drop the count of bad samples starts again at 0, which gives the lower ratio
        // time to work before the frame rate is cut. Had the ratio not dropped, 2 would mean that
        // this wait is already over.
        EXPECT_EQ(u.bad_after_ratio, t.qos.ratio < c.before ? 0 : 2);
      }
    }
  }
}

// The user has three bad samples at 900 ms, which would lower the ratio if adaptation were
// possible. With either switch off, tune_ratio must leave it alone, and the next frame report sets
// it straight to the target of 1.5.
TEST(VideoQoSTune, NothingMovesWithoutAdaptiveQuality) {
  struct Case {
    const char* name;
    bool abr, can_change;
  } cases[] = {{"adaptation off", false, true}, {"an encoder that cannot follow", true, false}};
  for (const auto& c : cases) {
    Clocked t;
    t.settled_user(1).bad = 3;
    t.qos.users[1].delay_samples = {900};
    t.qos.set_image_quality(1, 4, 0);
    t.qos.add_display("monitor0");
    t.qos.set_can_change_quality("monitor0", c.can_change);
    t.qos.abr = c.abr;
    // Set after the choice of Best, which had already put the ratio at 1.5; only a differing value
    // shows the later jump.
    t.qos.ratio = 1.0f;
    t.advance(5s);
    t.qos.tune_ratio(true);
    EXPECT_FLOAT_EQ(t.qos.ratio, 1.0f) << c.name;
    t.qos.report_display_frames("monitor0", 10);
    EXPECT_FLOAT_EQ(t.qos.ratio, 1.5f) << c.name << ": the report jumps to the target";
  }
}

// Frame counts gather per display and are judged together once three seconds have passed. At 2 s
// the 30 frames are only stored. At 3 s monitor1 reports just 2, but monitor0's 30 make the screen
// dynamic and the ratio goes from 0.5 to 0.575. That round clears both counts, so 5 frames three
// seconds later are judged on their own and count as still.
TEST(VideoQoSTune, FrameReportsAdjustAtMostEveryThreeSeconds) {
  Clocked t;
  t.settled_user(1).delay_samples = {20};
  t.qos.add_display("monitor0");
  t.qos.set_can_change_quality("monitor0", true);
  t.qos.add_display("monitor1");
  t.qos.set_can_change_quality("monitor1", true);
  t.qos.ratio = 0.5f;
  t.advance(2s);
  t.qos.report_display_frames("monitor0", 30);
  EXPECT_FLOAT_EQ(t.qos.ratio, 0.5f) << "too soon";
  EXPECT_EQ(t.qos.displays["monitor0"].frame_count, 30u);
  t.advance(1s);
  t.qos.report_display_frames("monitor1", 2);
  EXPECT_NEAR(t.qos.ratio, 0.575f, 1e-6) << "monitor0's count makes the screen dynamic";
  EXPECT_EQ(t.qos.displays["monitor0"].frame_count, 0u);
  t.advance(3s);
  t.qos.report_display_frames("monitor1", 5);
  EXPECT_NEAR(t.qos.ratio, 0.575f, 1e-6) << "5 frames is a still screen";
  // A value no rule here would produce, so that the refresh shows. User 1 has samples but no
  // auto_fps, hence 15.
  t.qos.fps = 99;
  t.qos.report_display_frames("nobody", 50);
  EXPECT_EQ(t.qos.fps, 15u) << "an unknown service still refreshes the rate";
}

// ---- delay adaptation ----

TEST(VideoQoSDelay, FreshConnectionRampsUpToTheUserLimit) {
  Clocked t;
  t.fresh_user(1);
  t.advance(2s);
  t.qos.update_user_delay(1, 30);
  EXPECT_EQ(t.qos.users[1].auto_fps, 16u);
  EXPECT_EQ(static_cast<uint8_t>(t.qos.users[1].probe_state), 1);
  t.qos.update_user_delay(1, 30);
  EXPECT_EQ(t.qos.users[1].auto_fps, 30u);
  EXPECT_EQ(t.qos.users[1].probe_state, server::kRampEnded);
  EXPECT_EQ(t.qos.fps, 30u);
}

// A sample under 10 ms is stored as 10, so the base delay cannot fall below that either. The base
// is taken from the first sample, and what counts as good or bad is the excess over it: a link
// that steadily takes 80 ms is good three times out of three.
TEST(VideoQoSDelay, SampleBookkeeping) {
  Clocked t;
  t.fresh_user(1);
  t.qos.update_user_delay(1, 5);
  EXPECT_EQ(t.qos.users[1].delay_samples, std::deque<uint32_t>{10}) << "raised to 10";
  EXPECT_EQ(t.qos.users[1].base_delay, 10u);

  t.fresh_user(2);
  for (int i = 0; i < 3; ++i) t.qos.update_user_delay(2, 80);
  const auto& u = t.qos.users[2];
  EXPECT_EQ(u.base_delay, 80u);
  EXPECT_EQ(u.delay_samples.size(), 2u) << "only the latest two";
  EXPECT_EQ(u.bad, 0u) << "a steady 80 ms is no excess";
  EXPECT_EQ(u.good, 3u);

  t.qos.update_user_delay(7, 80);  // unknown
  EXPECT_EQ(t.qos.users.size(), 2u);
}

// Twenty samples are compared as an older and a newer ten. If the newer minimum is close to the
// older one, the base moves half of the way to the older: from 40 towards 100 is 60, so it becomes
// 70. From 40 towards 300 half would be 130, which is cut to 50 and gives 90. From 99 half of 1
// rounds to 0, so the least step of 1 applies.
TEST(VideoQoSDelay, BaseDelayCreepsTowardsAStableLatency) {
  struct Case {
    const char* name;
    uint32_t oldest_min, newest_min, base;
    uint32_t after;
  } cases[] = {
      {"stable at 100..105", 100, 105, 40, 70},
      {"newest ten too far above", 100, 115, 40, 40},
      {"at most 50 a sample", 300, 300, 40, 90},
      {"at least 1", 100, 100, 99, 100},
      {"already there", 100, 100, 100, 100},
  };
  for (const auto& c : cases) {
    Clocked t;
    auto& u = t.settled_user(1);
    u.base_delay = c.base;
    // Nineteen entries go in by hand, ten old and nine new. The sample passed to update_user_delay
    // is the twentieth and also the smallest of the newer ten, so the comparison first becomes
    // possible with that call.
    for (int i = 0; i < 10; ++i) u.delay_history.push_back(c.oldest_min + static_cast<uint32_t>(i));
    for (int i = 0; i < 9; ++i) u.delay_history.push_back(c.newest_min + 1 + static_cast<uint32_t>(i));
    t.qos.update_user_delay(1, c.newest_min);
    EXPECT_EQ(t.qos.users[1].base_delay, c.after) << c.name;
    EXPECT_EQ(t.qos.users[1].delay_history.size(), 20u) << c.name;
  }
}

// A user at 30 fps with a known base of 40 ms, past its start-up ramp.
QosUser& busy_user(Clocked& t) {
  // The result refers to the entry inside the controller, so a case can keep it and read what
  // later calls did to it.
  auto& u = t.settled_user(1);
  u.auto_fps = 30;
  u.base_delay = 40;
  u.probe_state = server::kRampEnded;
  return u;
}

// The severity of the excess decides. 1200 ms halves 30 to 15 with the first sample, while 400 ms
// waits for the third and then takes a fifth, 30 to 24. If a display can change its quality, the
// second bad sample lowers the ratio first, and the rate falls only after two more, at the fourth.
TEST(VideoQoSDelay, BadSamplesLowerTheRate) {
  struct Case {
    const char* name;
    uint32_t excess;
    bool ratio_can_drop;
    std::vector<uint32_t> rates;  // auto_fps after each sample
  } cases[] = {
      {"1200 ms halves at once", 1200, false, {15}},
      {"400 ms: the third lowers by a fifth", 400, false, {30, 30, 24}},
      {"400 ms while the ratio can drop: waits for it and two more", 400, true, {30, 30, 30, 24}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clocked t;
    busy_user(t);
    // Without a display that can change quality there is no ratio to lower, and the frame rate is
    // the only remedy.
    if (c.ratio_can_drop) {
      t.qos.add_display("monitor0");
      t.qos.set_can_change_quality("monitor0", true);
    }
    t.advance(10s);
    for (size_t i = 0; i < c.rates.size(); ++i) {
      t.qos.update_user_delay(1, 40 + c.excess);
      EXPECT_EQ(t.qos.users[1].auto_fps, c.rates[i]) << "sample " << i + 1;
      if (c.ratio_can_drop && i == 1) {
        EXPECT_LT(t.qos.ratio, 0.67f) << "the second bad sample lowers the ratio";
        EXPECT_TRUE(t.qos.users[1].ratio_applied);
      }
    }
    // The rate held before the first drop, which recovery later returns to; further bad samples
    // must not overwrite it with a lowered one.
    EXPECT_EQ(t.qos.users[1].restore_fps, 30u);
  }
}

// restore_fps keeps 30 while the rate is down. One good sample gives only 15 + 1, and the second
// returns to 30 and opens a recovery window. A severe sample inside that window shows 30 was too
// much, so the rate halves again and the remembered one falls to three quarters: 30 * 3/4 = 22.5,
// rounded up to 23.
TEST(VideoQoSDelay, RecoveryReturnsToTheRememberedRate) {
  Clocked t;
  auto& u = busy_user(t);
  t.qos.update_user_delay(1, 1240);
  ASSERT_EQ(u.auto_fps, 15u);
  t.qos.update_user_delay(1, 40);
  EXPECT_EQ(u.auto_fps, 16u) << "the first good sample only nudges";
  t.qos.update_user_delay(1, 40);
  EXPECT_EQ(u.auto_fps, 30u) << "the second jumps back";
  EXPECT_TRUE(u.recovering);
  t.qos.update_user_delay(1, 1240);  // severe inside the window
  EXPECT_FALSE(u.recovering);
  EXPECT_EQ(u.auto_fps, 15u);
  EXPECT_EQ(u.restore_fps, 23u) << "three quarters of the rate it had";
}

// Up to 2000 ms nothing happens. Beyond that the rate is halved once for 2100 and twice for 3500,
// so 30 becomes 15 and then 7, and it stops at 5. A later call with a shorter wait does not raise
// it again. timeout_ticks counts the five calls above 2000, and timeout_fps keeps the 30 from
// before the first of them.
TEST(VideoQoSDelay, OverdueProbeHalvesTheRatePerSecond) {
  Clocked t;
  busy_user(t);
  struct Step {
    uint64_t elapsed;
    uint32_t fps;
  } steps[] = {{1500, 30}, {2000, 30}, {2100, 15}, {3500, 7}, {7000, 5}, {2100, 5}, {60000, 5}};
  for (const auto& s : steps) {
    t.qos.note_overdue_probe(1, s.elapsed);
    EXPECT_EQ(t.qos.users[1].auto_fps, s.fps) << s.elapsed;
  }
  const auto& u = t.qos.users[1];
  EXPECT_EQ(u.timeout_fps, 30u);
  EXPECT_EQ(u.restore_fps, 30u);
  EXPECT_EQ(u.timeout_ticks, 5);
  EXPECT_EQ(t.qos.fps, 5u);

  Clocked low;
  // With a limit below 5 the lower bound is the limit itself: min(5, 3) keeps the rate at 3.
  busy_user(low).custom_fps = 3;
  low.qos.users[1].auto_fps = 3;
  low.qos.note_overdue_probe(1, 9000);
  EXPECT_EQ(low.qos.users[1].auto_fps, 3u) << "never below min(5, U), never above U";
}

// The first answer after an overdue probe measures the stall that was already paid for by halving.
// It clears the timeout fields but stays out of delay_history and the base, and cannot lower the
// rate a second time. The next answer is treated normally again.
TEST(VideoQoSDelay, AnswerAfterAnOverdueWaitIsBraked) {
  Clocked t;
  auto& u = busy_user(t);
  t.qos.note_overdue_probe(1, 2100);
  ASSERT_EQ(u.auto_fps, 15u);
  t.qos.update_user_delay(1, 2500);
  EXPECT_EQ(u.base_delay, 40u);
  EXPECT_TRUE(u.delay_history.empty());
  EXPECT_EQ(u.auto_fps, 15u) << "a bad braked answer cannot lower the rate";
  EXPECT_FALSE(u.timeout_fps);
  EXPECT_EQ(u.timeout_ticks, 0);
  t.qos.update_user_delay(1, 2500);
  EXPECT_EQ(u.delay_history.size(), 1u) << "the next answer is no longer braked";
}

// Five prompt fetches in a row show that the link has room, and lift the rate to the limit once
// the connection is a second old. Prompt means within half a frame interval at the user's own
// limit: about 16.7 ms at 30 fps, so 5 ms counts, and about 8.3 ms at 60 fps, so 10 ms does not.
// One slow fetch sets the count back to nothing. A user whose ramp has already ended gains nothing
// from them.
TEST(VideoQoSDelay, PromptFetchesEndTheStartUpRampAtTheUserLimit) {
  struct Case {
    const char* name;
    uint32_t limit;
    bool settled_low;           // past its ramp at 12 fps, as after a drop
    std::vector<int> waits_ms;  // fetch notices, after their frames were queued
    uint32_t fps;               // the controller's rate after them, within the first second
    uint32_t fps_after;         // and once the first second has passed
  } cases[] = {
      {"five within half an interval", 30, false, {5, 5, 5, 5, 5}, 15, 30},
      {"four are not enough", 30, false, {5, 5, 5, 5}, 15, 15},
      {"a late one starts the count again", 30, false, {5, 5, 5, 5, 40, 5, 5, 5, 5}, 15, 15},
      {"the count again complete", 30, false, {5, 5, 5, 5, 40, 5, 5, 5, 5, 5}, 15, 30},
      {"a round trip of a delayed link never shows room", 30, false, std::vector<int>(30, 90), 15, 15},
      {"half an interval of the user's own rate", 60, false, std::vector<int>(10, 10), 15, 15},
      {"a rate the delays lowered stays theirs", 30, true, {1, 1, 1, 1, 1, 1}, 12, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clocked t;
    auto& u = t.fresh_user(1);
    t.qos.set_custom_fps(1, c.limit);
    if (c.settled_low) {
      u.auto_fps = 12;
      u.probe_state = server::kRampEnded;
      u.opened_at = *t.now - 10s;
    }
    for (int w : c.waits_ms) t.qos.note_fetch(1, std::chrono::milliseconds(w));
    // The two readings fall at 0.5 s and exactly 1 s after a fresh opening, so the limit must
    // apply from the full second on.
    t.advance(500ms);
    EXPECT_EQ(t.qos.refresh_fps(), c.fps);
    t.advance(500ms);
    EXPECT_EQ(t.qos.refresh_fps(), c.fps_after);
  }
  // Once ended so, the delays adapt the rate as after any ramp.
  Clocked t;
  t.fresh_user(1);
  for (int i = 0; i < 5; ++i) t.qos.note_fetch(1, 2ms);
  // The first answer sets the base to 40, so the second has an excess of exactly 1200.
  t.qos.update_user_delay(1, 40);
  t.qos.update_user_delay(1, 40 + 1200);
  EXPECT_EQ(t.qos.users[1].auto_fps, 15u) << "a 1200 ms excess halves it";
}

// Random mixes of answers and overdue probes must keep the rate and ratio within their bounds
// after every single step. The limits 1 and 3 lie under the usual lower bound of 5, where the two
// bounds could collide. The fixed seed and the plain use of rng() with % repeat the same sequence
// on each run, so a failing step can be found again.
TEST(VideoQoSDelay, RateStaysWithinOneAndTheUserLimit) {
  std::mt19937 rng(29);
  for (uint32_t limit : {1u, 3u, 5u, 7u, 30u, 120u}) {
    Clocked t;
    t.fresh_user(1);
    t.qos.set_custom_fps(1, limit);
    t.qos.add_display("monitor0");
    t.qos.set_can_change_quality("monitor0", true);
    for (int i = 0; i < 2000; ++i) {
      t.advance(std::chrono::milliseconds(rng() % 2000));
      const uint32_t r = rng() % 10;
      if (r == 0) {
        // One step in ten is an overdue probe, from 2001 ms up so that it always counts. Of the
        // answers, four in nine are below 60 ms and the rest run up to 2999, so both recovery and
        // drops occur.
        t.qos.note_overdue_probe(1, 2001 + rng() % 8000);
      } else {
        t.qos.update_user_delay(1, r < 5 ? rng() % 60 : rng() % 3000);
      }
      const auto fps = t.qos.users[1].auto_fps;
      // From the first step on a rate has to be present, whichever kind of step came first.
      ASSERT_TRUE(fps);
      ASSERT_GE(*fps, 1u) << limit;
      ASSERT_LE(*fps, limit) << limit;
      ASSERT_GE(t.qos.ratio, t.qos.ratio_floor());
      ASSERT_LE(t.qos.ratio, t.qos.target_ratio());
    }
  }
}

// The controller is a member of the server's video record: its loops (through the
// link) and its connections (through the controller) reach that one, and another
// server's changes are not seen.
TEST(VideoQoSRecord, TwoServersKeepControllersOfTheirOwn) {
  namespace vs = server::video_service;
  // A default-made hooks object already holds a video record, and copying the hooks shares that
  // record instead of making a second one.
  server::ConnectionHooks hooks;
  const server::ConnectionHooks copy = hooks;
  const auto other = vs::make_video_services();

  // The other server's loop, and its connection 5 that chose the best quality.
  other->qos.add_display("display0");
  other->qos.set_bitrate(900);
  // Naming users[5] creates the entry. Without it the choice would be ignored, as for any unknown
  // connection.
  other->qos.controller().with([](VideoQoS& qos) {
    qos.users[5];
    qos.set_image_quality(5, 4, 0);  // 4: best
  });
  // Checked first and fatally: unless the choice took effect over there, seeing the default on
  // this server would prove nothing.
  ASSERT_FLOAT_EQ(other->qos.read("").ratio, server::kBestRatio);
  EXPECT_FLOAT_EQ(hooks.video->qos.read("").ratio, server::kBalancedRatio) << "no peer of this server chose one";
  hooks.video->qos.controller().with([](VideoQoS& qos) {
    EXPECT_TRUE(qos.users.empty()) << "connection 5 is the other server's";
    EXPECT_TRUE(qos.displays.empty()) << "no loop of this server runs";
    EXPECT_EQ(qos.bitrate, 0u) << "this server's probes carry its own loops' target";
  });

  copy.video->qos.add_display("display0");
  copy.video->qos.set_bitrate(700);
  hooks.video->qos.controller().with([](VideoQoS& qos) {
    EXPECT_EQ(qos.displays.count("display0"), 1u) << "a copy of the hooks reaches the same controller";
    EXPECT_EQ(qos.bitrate, 700u);
  });
  // Still 900 after 700 was set through the copy, so the separation holds in both directions.
  EXPECT_EQ(other->qos.controller().with([](VideoQoS& qos) { return qos.bitrate; }), 900u);
}

}  // namespace
