// The video loop with the real encoders on a small desktop, on a test clock: a
// window stands still beside a clock ticking each second and a progress line that
// moves every 250 ms for two seconds, so that the screen as a whole does not stand
// still for the heal's half second; then the clock ticks on alone. The viewer's
// decoder takes every frame.

#include <gtest/gtest.h>

#include <cmath>
#include <deque>

#include "kestrel/codec/aom.h"
#include "kestrel/codec/convert.h"
#include "kestrel/codec/decoder.h"
#include "kept_encode_format.h"
#include "kestrel/codec/vpxcodec.h"
#include "server/video/video_loop.h"

// A namespace of its own: the unity build may put other tests' helpers beside these.
namespace video_heal_test {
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

constexpr uint32_t kW = 640, kH = 360;
struct Box {
  uint32_t x, y, w, h;
  bool contains(uint32_t px, uint32_t py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};
constexpr Box kWindow{120, 60, 320, 200}, kProgress{140, 236, 280, 8}, kClock{560, 340, 64, 14};

// A photo-like background, a window of text with rounded corners that slides in
// to `kWindow`, a progress line in it and a clock.
class Desktop {
 public:
  Desktop() : photo_(size_t{kW} * kH * 4) {
    uint32_t seed = 7;
    for (uint32_t y = 0; y < kH; ++y) {
      for (uint32_t x = 0; x < kW; ++x) {
        seed = seed * 1664525u + 1013904223u;
        const int grain = static_cast<int>(seed >> 29) - 4;
        const int v = 110 + static_cast<int>(50 * std::sin(x * 0.02 + y * 0.013)) + grain;
        uint8_t* p = &photo_[(size_t{y} * kW + x) * 4];
        p[0] = static_cast<uint8_t>(v + 20), p[1] = static_cast<uint8_t>(v), p[2] = static_cast<uint8_t>(v - 15), p[3] = 255;
      }
    }
    draw();
  }
  std::vector<uint8_t>& bgra() { return bgra_; }
  uint32_t version() const { return version_; }
  void window_at(uint32_t x) { window_x_ = x, draw(); }
  void progress(int step) { step_ = step, draw(); }
  void clock(int seconds) { seconds_ = seconds, draw(); }

 private:
  void draw() {
    bgra_ = photo_;
    const uint32_t dx = kWindow.x - window_x_;
    for (uint32_t y = kWindow.y; y < kWindow.y + kWindow.h; ++y) {
      for (uint32_t x = window_x_; x < window_x_ + kWindow.w; ++x) {
        const uint32_t lx = x - window_x_, ly = y - kWindow.y;
        const bool corner = (lx < 4 || lx + 4 >= kWindow.w) && (ly < 4 || ly + 4 >= kWindow.h);
        if (corner) continue;  // the photo shows through the rounded corners
        const bool stroke = ly > 30 && ly < 220 && (ly % 16) < 9 && ((lx * 7 + ly / 16 * 5) % 9) < 3;
        const uint8_t v = ly < 24 ? 70 : stroke ? 25 : 245;
        put(x, y, v, v, ly < 24 ? 160 : v);
      }
    }
    for (uint32_t y = kProgress.y; y < kProgress.y + kProgress.h; ++y)
      for (uint32_t x = kProgress.x - dx; x < kProgress.x - dx + kProgress.w; ++x) {
        const bool on = x - (kProgress.x - dx) < static_cast<uint32_t>(step_ % 29) * 10;
        put(x, y, on ? 40 : 220, on ? 170 : 220, on ? 40 : 220);
      }
    for (uint32_t y = kClock.y; y < kClock.y + kClock.h; ++y)
      for (uint32_t x = kClock.x; x < kClock.x + kClock.w; ++x) {
        const bool lit = ((x - kClock.x) / 3 + (y - kClock.y) / 2 + static_cast<uint32_t>(seconds_) * 5) % 7 < 3;
        put(x, y, lit ? 235 : 35, lit ? 235 : 35, lit ? 235 : 35);
      }
    ++version_;
  }
  void put(uint32_t x, uint32_t y, uint8_t b, uint8_t g, uint8_t r) {
    uint8_t* p = &bgra_[(size_t{y} * kW + x) * 4];
    p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
  }
  std::vector<uint8_t> photo_, bgra_;
  uint32_t window_x_ = kWindow.x - 60;
  int step_ = 0, seconds_ = 0;
  uint32_t version_ = 0;
};

// The desktop of the moment: the window slides in over its first 200 ms, the clock
// ticks each second, the progress line moves every 250 ms until 2 s; a picture
// whenever it changed since the last grab.
class DesktopCapturer final : public kestrel::common::Capturer {
 public:
  DesktopCapturer(TestClock& clock, Desktop& desk, milliseconds end, std::function<void()> done)
      : clock_(clock), start_(clock.t), desk_(desk), end_(end), done_(std::move(done)) {}
  kestrel::common::IoResult<kestrel::common::Frame> frame(std::chrono::nanoseconds timeout) override {
    const auto now = std::chrono::duration_cast<milliseconds>(clock_.t - start_);
    while (slides_ < 4 && slides_ * 66 <= now.count()) desk_.window_at(kWindow.x - 60 + 20 * static_cast<uint32_t>(++slides_));
    while (ticks_ * 250 <= now.count()) {
      if (ticks_ % 4 == 0) desk_.clock(ticks_ / 4);
      if (ticks_ < 8) desk_.progress(ticks_);
      ++ticks_;
    }
    if (now >= end_ && done_) std::exchange(done_, nullptr)();
    if (!grabbed_ || *grabbed_ != desk_.version()) {
      grabbed_ = desk_.version();
      return kestrel::common::Frame{desk_.bgra(), kW, kH, std::span<const size_t>(&stride_, 1),
                                    kestrel::common::PixelFormat::BGRA};
    }
    clock_.t += timeout;
    return std::unexpected(wyq_common::IoError{wyq_common::IoErrorKind::WouldBlock, "would block"});
  }

 private:
  TestClock& clock_;
  TestClock::Clock::time_point start_;
  Desktop& desk_;
  milliseconds end_;
  std::function<void()> done_;
  int ticks_ = 0, slides_ = 0;
  std::optional<uint32_t> grabbed_;
  size_t stride_ = size_t{kW} * 4;
};

struct Residue {
  int over3 = 0, over6 = 0, worst = 0;
};

// The luma of the decoder's picture against the encoder's input over the window, the
// progress line and a tile's margin around it left out.
Residue window_residue(const kestrel::common::DecodedPlanes& got, Desktop& desk, const codec::EncodeInputFormat& f) {
  std::vector<uint8_t> yuv, mid;
  const size_t stride = size_t{kW} * 4;
  const kestrel::common::Frame frame{desk.bgra(), kW, kH, std::span<const size_t>(&stride, 1),
                                     kestrel::common::PixelFormat::BGRA};
  EXPECT_TRUE(kestrel::common::convert::frame_to_yuv(frame, f, yuv, mid));
  const Box spare{kProgress.x - 32, kProgress.y - 32, kProgress.w + 64, kProgress.h + 64};
  Residue r;
  for (uint32_t y = kWindow.y; y < kWindow.y + kWindow.h; ++y) {
    for (uint32_t x = kWindow.x; x < kWindow.x + kWindow.w; ++x) {
      if (spare.contains(x, y)) continue;
      const int d = std::abs(int(got.planes[0].data[y * got.planes[0].stride + x]) - int(yuv[y * f.stride[0] + x]));
      r.worst = std::max(r.worst, d);
      r.over3 += d * 100 > 3 * 255 ? 1 : 0;
      r.over6 += d * 100 > 6 * 255 ? 1 : 0;
    }
  }
  return r;
}

std::optional<kestrel::common::DecodedPlanes> last_planes(const codec::Decoder& d) {
  if (d.vp8) return d.vp8->last_planes();
  if (d.vp9) return d.vp9->last_planes();
  if (d.av1) return d.av1->last_planes();
  return std::nullopt;
}

const message::EncodedVideoFrames* frames_of(const message::VideoFrame& vf) {
  return vf.has_vp8s() ? &vf.vp8s() : vf.has_vp9s() ? &vf.vp9s() : vf.has_av1s() ? &vf.av1s() : nullptr;
}

TEST(VideoHeal, AWindowBesideATickingClockHealsWithoutAWholeKeyFrame) {
  const test::KeptEncodeFormat kept_format;
  for (const codec::CodecFormat format : {codec::CodecFormat::VP8, codec::CodecFormat::VP9, codec::CodecFormat::AV1}) {
    SCOPED_TRACE(codec::codec_format_name(format));
    TestClock clock;
    FixedQosLink qos;
    Desktop desk;
    auto state = std::make_shared<ConnServiceState>(service_name(false, 0), true);
    const auto services = make_video_services();
    new_video_service(services, false, 0)->join();  // the index's notifier
    QueueReceiver main, video;
    state->subscribe(ConnSubscriber{1, main.sender(), video.sender()});
    auto decoder = codec::Decoder::create(format);
    codec::EncodeInputFormat input{};
    VideoLoopDeps deps;
    deps.clock = &clock;
    deps.services = services;
    deps.qos = &qos;
    deps.create_capturer = [&](uint32_t, SourceKind) -> wyq_common::Result<CaptureSetup> {
      CaptureSetup s;
      s.capturer = std::make_shared<DesktopCapturer>(clock, desk, milliseconds(4200), [&] { state->unsubscribe(1); });
      s.width = kW;
      s.height = kH;
      return s;
    };
    deps.setup_encoder = [&](const EncoderArgs&) -> wyq_common::Result<video_service::EncoderSetup> {
      video_service::EncoderSetup e;
      e.config = format == codec::CodecFormat::AV1
                     ? codec::EncoderConfig{codec::AomEncoderConfig{kW, kH, 0.67f, std::nullopt}}
                     : codec::EncoderConfig{codec::VpxEncoderConfig{
                           kW, kH, 0.67f, format == codec::CodecFormat::VP8 ? codec::VpxCodec::VP8 : codec::VpxCodec::VP9,
                           std::nullopt}};
      auto made = codec::create_encoder(e.config, false);
      if (!made) return std::unexpected(made.error());
      input = (*made)->input_format();
      e.encoder = std::move(*made);
      e.format = format;
      e.i444 = codec::peer_decodings_snapshot(e.config);
      codec::update_fallback_format(e.config);
      return e;
    };
    int keys = 0, later_keys = 0;
    // The residue the slide left, before the heal's half second, and the residue
    // while the progress line still moves.
    std::optional<Residue> first, moving;
    const auto start = clock.t;
    deps.wait_notices = [&](FetchWait& fw, std::unordered_set<ConnId>& fetched, milliseconds t) {
      while (auto item = video.try_pop()) {
        if (!item->message->has_video_frame()) continue;
        const auto* list = frames_of(item->message->video_frame());
        ASSERT_NE(list, nullptr);
        kestrel::common::RgbImage rgb;
        message::Chroma chroma = message::Chroma::I420;
        const auto& vf = item->message->video_frame();
        auto decoded = decoder.vp8   ? decoder.vp8->decode_and_convert(vf.vp8s().frames, rgb, chroma)
                       : decoder.vp9 ? decoder.vp9->decode_and_convert(vf.vp9s().frames, rgb, chroma)
                                     : decoder.av1->decode_and_convert(vf.av1s().frames, rgb, chroma);
        ASSERT_TRUE(decoded) << decoded.error().message;
        for (const auto& f : list->frames) {
          keys += f.key ? 1 : 0;
          later_keys += f.key && clock.t - start > milliseconds(1200) ? 1 : 0;
        }
        if (const auto at = clock.t - start; at >= milliseconds(250) && at < milliseconds(600)) {
          const Residue r = window_residue(*last_planes(decoder), desk, input);
          if (!first || r.over3 > first->over3) first = r;
        } else if (at >= milliseconds(1500) && at < milliseconds(2000)) {
          moving = window_residue(*last_planes(decoder), desk, input);
        }
      }
      for (ConnId id : fw.sent_to()) post_fetch_notice(*services, 0, id, std::nullopt);
      fw.wait_notices(fetched, t);
    };
    ASSERT_TRUE(run(VideoRun{state, 0, SourceKind::Monitor}, deps).has_value());
    ASSERT_TRUE(first && moving);
    EXPECT_GT(first->over3, 0) << "the slide left no residue to heal";
    RecordProperty(fmt::format("window_residue_{}", codec::codec_format_name(format)),
                   fmt::format("{} px over 3 % (after the slide {}), {} over 6 % (after the slide {}), worst {}",
                               moving->over3, first->over3, moving->over6, first->over6, moving->worst));
    EXPECT_EQ(moving->over3, 0) << "worst " << moving->worst;
    EXPECT_EQ(moving->over6, 0);
    // The first picture, and the heal of most of it after the slide, may be key
    // frames (a whole picture costs that much anyway); the regions that tick and
    // stand still after that make none.
    EXPECT_LE(keys, 2);
    EXPECT_EQ(later_keys, 0) << "a key frame while only small regions changed";
  }
}

}  // namespace
}  // namespace video_heal_test
