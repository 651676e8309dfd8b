// The video loop driven by a scripted capturer and encoder on a test clock.

#include <gtest/gtest.h>

#include <deque>

#include "kept_encode_format.h"
#include "server/video/video_loop.h"

namespace {

using namespace server;
using namespace server::video_service;
namespace codec = kestrel::common::codec;
using std::chrono::milliseconds;

class TestClock final : public ThreadClock {
 public:
  Clock::time_point now() override { return t; }
  void sleep_for(Clock::duration d) override { t += d; }
  Clock::time_point t = Clock::now();
};

constexpr size_t kW = 16, kH = 16;

// One scripted capture: a picture, or would-block after the time-out passed. Each
// picture differs from the one before.
class ScriptCapturer final : public kestrel::common::Capturer {
 public:
  ScriptCapturer(TestClock& clock, std::deque<bool> script, std::function<void()> done)
      : clock_(clock), script_(std::move(script)), done_(std::move(done)), pixels_(kW * kH * 4, 0x80) {}
  kestrel::common::IoResult<kestrel::common::Frame> frame(std::chrono::nanoseconds timeout) override {
    if (script_.empty()) {
      if (done_) std::exchange(done_, nullptr)();
      clock_.t += timeout;
      return std::unexpected(wyq_common::IoError{wyq_common::IoErrorKind::WouldBlock, "would block"});
    }
    const bool picture = script_.front();
    script_.pop_front();
    if (!picture) {
      clock_.t += timeout;
      return std::unexpected(wyq_common::IoError{wyq_common::IoErrorKind::WouldBlock, "would block"});
    }
    pixels_[0] = static_cast<uint8_t>(pixels_[0] + 64);
    return kestrel::common::Frame{pixels_, kW, kH, std::span<const size_t>(&stride_, 1),
                                  kestrel::common::PixelFormat::BGRA};
  }

 private:
  TestClock& clock_;
  std::deque<bool> script_;
  std::function<void()> done_;
  std::vector<uint8_t> pixels_;
  size_t stride_ = kW * 4;
};

struct EncoderScript {
  bool flag_b = true;
  bool flag_c = false;
  bool fail = false;
  bool fail_heal = false;
  std::string error = "broken";
  int calls = 0;
  std::vector<SteadyClock::time_point> at;
  std::vector<SteadyClock::time_point> heals;  // encode_heal, apart from the calls above
};

class ScriptEncoder final : public codec::Encoder {
 public:
  ScriptEncoder(EncoderScript& s, TestClock& clock) : s_(s), clock_(clock) {}
  wyq_common::Result<message::VideoFrame> encode_to_message(std::span<const uint8_t>, int64_t) override {
    ++s_.calls;
    s_.at.push_back(clock_.t);
    if (s_.fail) return wyq_common::make_error(s_.error);
    message::VideoFrame f;
    f.mut_vp9s();
    return f;
  }
  wyq_common::Result<message::VideoFrame> encode_heal(std::span<const uint8_t>, int64_t,
                                                      const codec::HealRegion&) override {
    s_.heals.push_back(clock_.t);
    if (s_.fail || s_.fail_heal) return wyq_common::make_error(s_.error);
    message::VideoFrame f;
    f.mut_vp9s();
    return f;
  }
  bool heals() const override { return true; }
  codec::EncodeInputFormat input_format() const override {
    return {kestrel::common::PixelFormat::I420, {kW, kW / 2}, kW, kH, kW * kH, kW * kH + kW * kH / 4};
  }
  wyq_common::Result<void> set_quality(float) override { return {}; }
  uint32_t bitrate() const override { return 1000; }
  bool never_repeats_picture() const override { return s_.flag_b; }
  bool abandons_on_failures() const override { return s_.flag_c; }

 private:
  EncoderScript& s_;
  TestClock& clock_;
};

// The fixed view, and the fetch notices kept.
class FixedQos final : public FixedQosLink {
 public:
  explicit FixedQos(float ratio) : FixedQosLink(QosView{.ratio = ratio}) {}
  void note_fetch(ConnId id, SteadyClock::duration waited) override { fetches.emplace_back(id, waited); }
  std::vector<std::pair<ConnId, SteadyClock::duration>> fetches;
};

// A source that tells of its changes: each one appears at its time on the test
// clock, and a wait for a change ends at the next one.
class WatchedCapturer final : public kestrel::common::Capturer {
 public:
  WatchedCapturer(TestClock& clock, std::vector<milliseconds> changes, bool tells, std::function<void()> done)
      : clock_(clock),
        start_(clock.t),
        changes_(std::move(changes)),
        tells_(tells),
        done_(std::move(done)),
        pixels_(kW * kH * 4, 0x80) {}
  kestrel::common::IoResult<kestrel::common::Frame> frame(std::chrono::nanoseconds) override {
    if (next_ < changes_.size() && start_ + changes_[next_] <= clock_.t) {
      while (next_ < changes_.size() && start_ + changes_[next_] <= clock_.t) ++next_;
      return kestrel::common::Frame{pixels_, kW, kH, std::span<const size_t>(&stride_, 1),
                                    kestrel::common::PixelFormat::BGRA};
    }
    if (next_ == changes_.size() && done_) std::exchange(done_, nullptr)();
    return std::unexpected(wyq_common::IoError{wyq_common::IoErrorKind::WouldBlock, "would block"});
  }
  bool waits_for_change() const override { return tells_; }
  bool wait_for_change(std::chrono::nanoseconds timeout) override {
    if (next_ < changes_.size() && start_ + changes_[next_] <= clock_.t + timeout) {
      clock_.t = std::max(clock_.t, start_ + changes_[next_]);
      return true;
    }
    clock_.t += timeout;
    return false;
  }

 private:
  TestClock& clock_;
  TestClock::Clock::time_point start_;
  std::vector<milliseconds> changes_;
  size_t next_ = 0;
  bool tells_;
  std::function<void()> done_;
  std::vector<uint8_t> pixels_;
  size_t stride_ = kW * 4;
};

// One viewer on one source, whose frames the test counts.
struct Rig {
  explicit Rig(uint32_t index, std::deque<bool> script, SourceKind kind = SourceKind::Monitor,
               codec::CodecFormat format = codec::CodecFormat::VP9, float ratio = 0.4f)
      : qos(ratio) {
    state = std::make_shared<ConnServiceState>(service_name(kind == SourceKind::Camera, index), true);
    new_video_service(services, kind == SourceKind::Camera, index)->join();  // the index's notifier
    state->subscribe(ConnSubscriber{1, main.sender(), video.sender()});
    run = VideoRun{state, index, kind};
    deps.clock = &clock;
    deps.services = services;
    deps.qos = &qos;
    deps.create_capturer = [this, script](uint32_t, SourceKind) -> wyq_common::Result<CaptureSetup> {
      ++capturers;
      CaptureSetup s;
      s.capturer = std::make_shared<ScriptCapturer>(clock, script, [this] { state->unsubscribe(1); });
      s.width = kW;
      s.height = kH;
      return s;
    };
    deps.setup_encoder = [this, format](const EncoderArgs&) -> wyq_common::Result<EncoderSetup> {
      EncoderSetup e;
      e.encoder = std::make_unique<ScriptEncoder>(enc, clock);
      e.format = format;
      e.config = codec::VpxEncoderConfig{kW, kH, 1.0f, codec::VpxCodec::VP9, std::nullopt};
      e.i444 = codec::peer_decodings_snapshot(e.config);
      codec::update_fallback_format(format == codec::CodecFormat::AV1
                                        ? codec::EncoderConfig{codec::AomEncoderConfig{kW, kH, 1.0f, std::nullopt}}
                                        : codec::EncoderConfig{e.config});
      return e;
    };
    deps.wait_notices = prompt_viewer(index);
  }
  // The viewer takes every frame at once.
  static std::function<void(FetchWait&, std::unordered_set<ConnId>&, milliseconds)> prompt_viewer(uint32_t index) {
    return [index](FetchWait& fw, std::unordered_set<ConnId>& fetched, milliseconds t) {
      for (ConnId id : fw.sent_to()) post_fetch_notice(fw.services(), index, id, std::nullopt);
      fw.wait_notices(fetched, t);
    };
  }
  size_t frames_sent() {
    size_t n = 0;
    while (auto item = video.try_pop()) n += item->message->has_video_frame() ? 1 : 0;
    return n;
  }

  test::KeptEncodeFormat kept_format;
  const VideoServicesPtr services = make_video_services();
  TestClock clock;
  FixedQos qos;
  EncoderScript enc;
  QueueReceiver main, video;
  std::shared_ptr<ConnServiceState> state;
  VideoRun run;
  VideoLoopDeps deps;
  int capturers = 0;
};

std::deque<bool> picture_then_still(size_t still) {
  std::deque<bool> s{true};
  s.insert(s.end(), still, false);
  return s;
}

TEST(VideoLoop, AStillScreenRepeatsTheLastPictureTenTimesOnlyWhenTheEncoderAsks) {
  struct Case {
    bool flag_b;
    int encodes;
  };
  for (const Case c : {Case{false, 1 + 10}, Case{true, 1}}) {
    SCOPED_TRACE(c.flag_b);
    // AV1: no static refresh, so every encode is a new picture or a repeat.
    Rig rig(0, picture_then_still(15), SourceKind::Monitor, codec::CodecFormat::AV1);
    rig.enc.flag_b = c.flag_b;
    EXPECT_TRUE(run(rig.run, rig.deps).has_value());
    EXPECT_EQ(rig.enc.calls, c.encodes);
    EXPECT_EQ(rig.frames_sent(), static_cast<size_t>(c.encodes));
  }
}

// A viewer that subscribes once the run has sent its first picture, on a screen
// that then stays still: nothing new would be encoded to take it in, so the run
// starts again, whose first frame is a key frame for everyone.
TEST(VideoLoop, AViewerJoiningAStillScreenRestartsTheRunForItsKeyFrame) {
  Rig rig(0, picture_then_still(15), SourceKind::Monitor, codec::CodecFormat::AV1);
  rig.enc.flag_b = true;  // no repeats of the last picture
  QueueReceiver main2, video2;
  bool joined = false;
  rig.deps.wait_notices = [&](FetchWait& fw, std::unordered_set<ConnId>& fetched, milliseconds t) {
    if (!std::exchange(joined, true)) rig.state->subscribe(ConnSubscriber{2, main2.sender(), video2.sender()});
    Rig::prompt_viewer(0)(fw, fetched, t);
  };
  auto r = run(rig.run, rig.deps);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "SWITCH");
  EXPECT_EQ(rig.enc.calls, 1);
  EXPECT_FALSE(rig.state->has_new_subscribers());
}

TEST(VideoLoop, TheRefreshOptionEndsOneRunAndTheNextRunsNormally) {
  Rig rig(0, picture_then_still(3));
  rig.state->set_option("refresh", "1");
  // The run of the start clears the flag, so the check sees only a later request.
  auto first = run(rig.run, rig.deps);
  EXPECT_TRUE(first.has_value());
  EXPECT_EQ(rig.state->get_option("refresh"), "0");

  Rig again(0, {true, true, true});
  int switches = 0;
  again.deps.wait_notices = [&](FetchWait& fw, std::unordered_set<ConnId>& fetched, milliseconds t) {
    if (switches++ == 0) again.state->set_option("refresh", "1");
    Rig::prompt_viewer(0)(fw, fetched, t);
  };
  auto r = run(again.run, again.deps);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "SWITCH");
  EXPECT_EQ(again.enc.calls, 1);
  EXPECT_EQ(again.state->get_option("refresh"), "1");
  again.deps.wait_notices = Rig::prompt_viewer(0);
  EXPECT_TRUE(run(again.run, again.deps).has_value());
  EXPECT_EQ(again.state->get_option("refresh"), "0");
}

TEST(VideoLoop, StaticRefreshBudgetFollowsCodecQualityAndSource) {
  struct Case {
    codec::CodecFormat format;
    float q;
    uint64_t budget;
  };
  for (const Case c : {Case{codec::CodecFormat::VP9, 0.4f, 40}, Case{codec::CodecFormat::VP9, 0.67f, 20},
                       Case{codec::CodecFormat::VP8, 1.5f, 30}, Case{codec::CodecFormat::VP8, 0.5f, 20},
                       Case{codec::CodecFormat::H264, 0.49f, 90}, Case{codec::CodecFormat::H265, 1.0f, 60},
                       Case{codec::CodecFormat::AV1, 0.4f, 0}, Case{codec::CodecFormat::Unknown, 2.0f, 0}}) {
    EXPECT_EQ(refresh_budget(c.format, c.q), c.budget) << codec::codec_format_name(c.format) << " " << c.q;
  }
}

// Refreshes at the stream's quality, spaced apart, until the picture has stood for
// the heal's hold; then one heal ends them.
TEST(VideoLoop, AStillScreenGetsBoundedRefreshesSpacedApart) {
  struct Case {
    const char* what;
    SourceKind kind;
    codec::CodecFormat format;
    size_t least_refreshes, most_refreshes;  // 100 ms apart within the hold
    size_t heals;
  };
  for (const Case c : {Case{"vp9", SourceKind::Monitor, codec::CodecFormat::VP9, 2, 5, 1},
                       Case{"av1", SourceKind::Monitor, codec::CodecFormat::AV1, 0, 0, 1},
                       Case{"camera", SourceKind::Camera, codec::CodecFormat::VP9, 0, 0, 0}}) {
    SCOPED_TRACE(c.what);
    Rig rig(c.kind == SourceKind::Camera ? 1 : 0, picture_then_still(200), c.kind, c.format, 0.4f);
    EXPECT_TRUE(run(rig.run, rig.deps).has_value());
    ASSERT_GE(rig.enc.at.size(), 1 + c.least_refreshes);
    ASSERT_LE(rig.enc.at.size(), 1 + c.most_refreshes);
    ASSERT_EQ(rig.enc.heals.size(), c.heals);
    EXPECT_EQ(rig.frames_sent(), rig.enc.at.size() + c.heals);
    for (size_t i = 1; i < rig.enc.at.size(); ++i) EXPECT_GE(rig.enc.at[i] - rig.enc.at[i - 1], milliseconds(100));
    if (c.heals == 0) continue;
    // Nothing at the stream's quality follows the heal.
    EXPECT_GE(rig.enc.heals[0] - rig.enc.at[0], HealRegions::kHold);
    EXPECT_LT(rig.enc.heals[0] - rig.enc.at[0], HealRegions::kHold + milliseconds(200));
    EXPECT_GE(rig.enc.heals[0] - rig.enc.at.back(), milliseconds(100));
  }
}

// Every change that then stands still gets its own heal; a screen that keeps
// changing gets none, and a heal that fails is tried again a few times only.
TEST(VideoLoop, EachChangeThatStandsStillGetsOneHeal) {
  struct Case {
    const char* what;
    std::deque<bool> script;
    bool fail_heal;
    size_t heals;
  };
  std::deque<bool> twice = picture_then_still(30);
  const auto again = picture_then_still(30);
  twice.insert(twice.end(), again.begin(), again.end());
  const std::deque<bool> changing(40, true);
  for (const Case& c : {Case{"two still pictures", twice, false, 2}, Case{"always changing", changing, false, 0},
                        Case{"failing", picture_then_still(100), true, kHealTries}}) {
    SCOPED_TRACE(c.what);
    Rig rig(0, c.script, SourceKind::Monitor, codec::CodecFormat::AV1, 0.67f);
    rig.enc.fail_heal = c.fail_heal;
    rig.enc.flag_b = true;  // no repeats of the last picture
    (void)run(rig.run, rig.deps);
    EXPECT_EQ(rig.enc.heals.size(), c.heals);
  }
}

TEST(VideoLoop, AChangeOnAStillScreenIsTakenAtOnceYetNeverWithinAnIntervalOfTheLastPicture) {
  struct Case {
    bool tells;
    std::vector<milliseconds> grabs;
  };
  // Ticks every 40 ms; changes at 0, 105 (the screen still since 0), 115 (within an
  // interval of the last picture) and 300.
  const std::vector<milliseconds> changes{milliseconds(0), milliseconds(105), milliseconds(115), milliseconds(300)};
  for (const Case& c : {Case{true, {milliseconds(0), milliseconds(105), milliseconds(145), milliseconds(300)}},
                        // Polled on the ticks: 105 and 115 come in one picture.
                        Case{false, {milliseconds(0), milliseconds(120), milliseconds(320)}}}) {
    SCOPED_TRACE(c.tells);
    // AV1 and no repeats: every encode is a new picture.
    Rig rig(0, {}, SourceKind::Monitor, codec::CodecFormat::AV1);
    rig.qos.view.frame_interval = milliseconds(40);
    const auto start = rig.clock.t;
    rig.deps.create_capturer = [&](uint32_t, SourceKind) -> wyq_common::Result<CaptureSetup> {
      CaptureSetup s;
      s.capturer = std::make_shared<WatchedCapturer>(rig.clock, changes, c.tells, [&] { rig.state->unsubscribe(1); });
      s.width = kW;
      s.height = kH;
      return s;
    };
    EXPECT_TRUE(run(rig.run, rig.deps).has_value());
    std::vector<milliseconds> grabs;
    for (auto at : rig.enc.at) grabs.push_back(std::chrono::duration_cast<milliseconds>(at - start));
    EXPECT_EQ(grabs, c.grabs);
  }
}

TEST(VideoLoop, AnEncoderFailingThreeTimesInARowEndsTheRunWhateverItsFlags) {
  for (bool flag_c : {false, true}) {
    SCOPED_TRACE(flag_c);
    Rig rig(0, {true, true, true, true, true}, SourceKind::Monitor, codec::CodecFormat::AV1);
    rig.enc.fail = true;
    rig.enc.flag_b = false;  // not the first-frame rule
    rig.enc.flag_c = flag_c;
    auto r = run(rig.run, rig.deps);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "SWITCH");
    EXPECT_EQ(rig.enc.calls, 3);
  }
}

// Full-screen motion makes the rate control drop pictures in a row; a restart would
// cost a new encoder and a key frame, so only an encoder that asks for it gets one.
TEST(VideoLoop, PicturesTheRateControlDropsEndTheRunOnlyWhenTheEncoderAsks) {
  struct Case {
    bool flag_c;
    bool switched;
    int encodes;
  };
  // Kept: the six pictures and one repeat of the last once the screen is still.
  for (const Case c : {Case{false, false, 6 + 1}, Case{true, true, 3}}) {
    SCOPED_TRACE(c.flag_c);
    Rig rig(0, {true, true, true, true, true, true}, SourceKind::Monitor, codec::CodecFormat::AV1);
    rig.enc.fail = true;
    rig.enc.error = "no valid frame";
    rig.enc.flag_b = false;  // not the first-frame rule, and no repeats
    rig.enc.flag_c = c.flag_c;
    auto r = run(rig.run, rig.deps);
    EXPECT_EQ(!r.has_value(), c.switched);
    if (!r) {
      EXPECT_EQ(r.error().message, "SWITCH");
    }
    EXPECT_EQ(rig.enc.calls, c.encodes);
    EXPECT_EQ(rig.frames_sent(), 0u);
  }
}

TEST(VideoLoop, EachFrameTellsTheControllerHowSoonItsViewerTookIt) {
  for (bool prompt : {true, false}) {
    SCOPED_TRACE(prompt);
    Rig rig(0, {true, true, true}, SourceKind::Monitor, codec::CodecFormat::AV1);
    if (!prompt) {
      // A viewer that never answers: each wait ends at the loop's deadline of 3 s.
      rig.deps.wait_notices = [&](FetchWait&, std::unordered_set<ConnId>&, milliseconds t) { rig.clock.t += t; };
    }
    EXPECT_TRUE(run(rig.run, rig.deps).has_value());
    ASSERT_EQ(rig.qos.fetches.size(), 3u);
    for (const auto& [id, waited] : rig.qos.fetches) {
      EXPECT_EQ(id, 1);
      if (prompt) {
        EXPECT_EQ(waited, SteadyClock::duration::zero());
      } else {
        EXPECT_GE(waited, std::chrono::seconds(3));
      }
    }
  }
}

TEST(VideoLoop, FetchNoticesCountOnlyConnectionsTheFrameWentTo) {
  const auto services = make_video_services();
  new_video_service(services, false, 40)->join();
  FetchWait fw(*services, 40);
  fw.mark_sent(SteadyClock::now(), {1, 2});
  post_fetch_notice(*services, 40, 9, std::nullopt);  // a frame of long ago
  post_fetch_notice(*services, 40, 1, std::nullopt);
  std::unordered_set<ConnId> fetched;
  fw.wait_notices(fetched, milliseconds(0));
  EXPECT_EQ(fetched, (std::unordered_set<ConnId>{1}));
  set_last_frame_recipients(*services, 40, {});
}

TEST(VideoLoop, ScreenshotsComeAsPackedRgbaOrAClearText) {
  // Two BGRA pixels a row, padded to 12 bytes.
  const std::vector<uint8_t> bgra{1, 2, 3, 4, 5, 6, 7, 8, 0xEE, 0xEE, 0xEE, 0xEE,
                                  9, 10, 11, 12, 13, 14, 15, 16, 0xEE, 0xEE, 0xEE, 0xEE};
  const size_t stride = 12;
  kestrel::common::Frame frame{bgra, 2, 2, std::span<const size_t>(&stride, 1), kestrel::common::PixelFormat::BGRA};
  auto rgba = frame_to_rgba(frame);
  ASSERT_TRUE(rgba.has_value());
  EXPECT_EQ(*rgba, (std::vector<uint8_t>{3, 2, 1, 4, 7, 6, 5, 8, 11, 10, 9, 12, 15, 14, 13, 16}));
  // A data area shorter than its rows is refused, not read past.
  frame.data = std::span<const uint8_t>(bgra).first(16);
  EXPECT_FALSE(frame_to_rgba(frame).has_value());

  QueueReceiver rx;
  VideoServices services;
  file_screenshot_request(services, SourceKind::Monitor, 7, "old", rx.sender());
  file_screenshot_request(services, SourceKind::Monitor, 7, "s1", rx.sender());
  auto request = take_screenshot_request(services, SourceKind::Monitor, 7);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->sid, "s1");
  EXPECT_FALSE(take_screenshot_request(services, SourceKind::Monitor, 7).has_value());
  answer_screenshot(ScreenshotJob{"s1", rx.sender(), {}, {}, 0, 0});
  auto item = rx.try_pop();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->message->screenshot_response().sid, "s1");
  EXPECT_EQ(item->message->screenshot_response().msg, "Failed to take screenshot, please try again later.");
}

}  // namespace
