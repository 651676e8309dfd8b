// The still-screen heal at 1080p for VP8, VP9 and AV1, each case beside the same
// case with the heal off, in the same run. The video loop runs as the server runs
// it (conversion, encoder, static refresh, heal, fetch wait), on a clock of its own:
// its waits take no time, so a minute of desktop costs only its encodes. The viewer
// decodes every frame it is sent as the viewer process does (the display's video
// handler: decode and conversion to ARGB) inside the loop's fetch wait. The desktop
// is a photo-like background with a window on it and a clock ticking once a second.
// Cases:
//  - clock: bytes and CPU a second over the steady ticking (after the first heal),
//    heal on beside heal off; goal 1.2 x each;
//  - still: the same desktop without the clock; goal nothing sent after the heal;
//  - busy: a progress line in the window moving every 250 ms, so that the screen as
//    a whole never stands still for the heal's half second: the window's residue
//    against the encoder's input at the end (pixels more than 6 % off), heal on
//    beside heal off; goal none;
//  - move: the window dragged once, then still: what the heal costs after the move
//    (heal on less heal off), beside a whole-picture key frame at the finest
//    quantizer from a context of its own plus the stream's next key frame, made by
//    the same library in the same run (the heal as it was); goal at most that.
// Any --benchmark_* option (the CI's benchmark stage) selects a short run.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <aom/aom_encoder.h>
#include <aom/aomcx.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include "client/media/video_handler.h"
#include "kestrel/codec/aom.h"
#include "kestrel/codec/codec.h"
#include "kestrel/codec/convert.h"
#include "kestrel/codec/vpxcodec.h"
#include "server/video/video_loop.h"
#include "server/video/video_service.h"

namespace {

using namespace std::chrono_literals;
using server::ConnId;
using server::ConnServiceState;
using server::ConnSubscriber;
using server::QueueReceiver;
using server::SteadyClock;
namespace vs = server::video_service;
namespace codec = kestrel::common::codec;
using codec::CodecFormat;

constexpr uint32_t kW = 1920, kH = 1080;
constexpr float kQuality = 0.67f;  // Balanced
constexpr uint32_t kThreads = 4;

double process_cpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// ---- the desktop ----

struct Rect {
  uint32_t x = 0, y = 0, w = 0, h = 0;
};
constexpr Rect kClock{1780, 1054, 104, 18};
constexpr uint32_t kWinW = 720, kWinH = 460;

// A photo: smooth colour fields, a finer texture and a little grain, fixed.
const std::vector<uint8_t>& photo() {
  static const std::vector<uint8_t> bgra = [] {
    std::vector<uint8_t> p(size_t{kW} * kH * 4);
    uint32_t seed = 12345;
    for (uint32_t y = 0; y < kH; ++y) {
      for (uint32_t x = 0; x < kW; ++x) {
        seed = seed * 1664525u + 1013904223u;
        const int grain = static_cast<int>((seed >> 24) % 9) - 4;
        const double r = 120 + 60 * std::sin(x * 0.011 + y * 0.006) + 25 * std::sin(x * 0.047 - y * 0.031);
        const double g = 105 + 50 * std::sin(x * 0.008 - y * 0.015) + 22 * std::cos(x * 0.061 + y * 0.043);
        const double b = 135 + 65 * std::cos(x * 0.010 + y * 0.019) + 15 * std::sin(y * 0.09);
        uint8_t* px = &p[(size_t{y} * kW + x) * 4];
        px[0] = static_cast<uint8_t>(std::clamp(static_cast<int>(b) + grain, 0, 255));
        px[1] = static_cast<uint8_t>(std::clamp(static_cast<int>(g) + grain, 0, 255));
        px[2] = static_cast<uint8_t>(std::clamp(static_cast<int>(r) + grain, 0, 255));
        px[3] = 255;
      }
    }
    return p;
  }();
  return bgra;
}

class Desktop {
 public:
  Desktop() : bgra_(photo()) {}
  std::vector<uint8_t>& bgra() { return bgra_; }
  uint32_t version() const { return version_; }

  // A window with rounded, smoothed corners and a soft shadow on the photo: the
  // edges a lossy stream leaves its residue at.
  void window_at(uint32_t x, uint32_t y) {
    if (win_) restore(Rect{win_->x, win_->y, kWinW + kShadow, kWinH + kShadow});
    win_ = Rect{x, y, kWinW, kWinH};
    for (uint32_t r = y; r < y + kWinH + kShadow; ++r) {
      for (uint32_t c = x; c < x + kWinW + kShadow; ++c) {
        const double cover = corner_cover(c - x, r - y);
        const double shade = shadow(c - x, r - y);
        uint8_t* px = &bgra_[(size_t{r} * kW + c) * 4];
        uint8_t face[3];
        window_face(c - x, r - y, face);
        for (int k = 0; k < 3; ++k) {
          const double under = px[k] * (1.0 - shade);
          px[k] = static_cast<uint8_t>(std::lround(face[k] * cover + under * (1.0 - cover)));
        }
      }
    }
    ++version_;
  }
  // A line of progress in the window, `step` of 40 segments.
  void progress(int step) {
    if (!win_) return;
    const Rect bar{win_->x + 40, win_->y + kWinH - 40, 640, 8};
    for (uint32_t r = bar.y; r < bar.y + bar.h; ++r) {
      for (uint32_t c = bar.x; c < bar.x + bar.w; ++c) {
        const bool on = (c - bar.x) < static_cast<uint32_t>(step % 41) * 16;
        put(c, r, on ? 40 : 220, on ? 170 : 220, on ? 40 : 220);
      }
    }
    ++version_;
  }
  // "HH:MM:SS" in seven-segment digits.
  void clock(int seconds) {
    const int hh = 10 + seconds / 3600 % 24, mm = seconds / 60 % 60, ss = seconds % 60;
    const int digits[8] = {hh / 10, hh % 10, -1, mm / 10, mm % 10, -1, ss / 10, ss % 10};
    for (uint32_t r = kClock.y; r < kClock.y + kClock.h; ++r)
      for (uint32_t c = kClock.x; c < kClock.x + kClock.w; ++c) put(c, r, 35, 35, 35);
    for (int i = 0; i < 8; ++i) draw_digit(kClock.x + 2 + static_cast<uint32_t>(i) * 13, kClock.y + 2, digits[i]);
    ++version_;
  }
  const std::optional<Rect>& window() const { return win_; }

 private:
  static constexpr uint32_t kShadow = 12;
  static constexpr double kRadius = 8.0;
  // How much of the pixel the window covers: all inside, a smooth edge at the corners.
  static double corner_cover(uint32_t lx, uint32_t ly) {
    if (lx >= kWinW || ly >= kWinH) return 0.0;
    const double cx = lx < kRadius ? kRadius - lx - 0.5 : lx + 0.5 > kWinW - kRadius ? lx + 0.5 - (kWinW - kRadius) : 0;
    const double cy = ly < kRadius ? kRadius - ly - 0.5 : ly + 0.5 > kWinH - kRadius ? ly + 0.5 - (kWinH - kRadius) : 0;
    if (cx <= 0 || cy <= 0) return 1.0;
    return std::clamp(kRadius + 0.5 - std::hypot(cx, cy), 0.0, 1.0);
  }
  static double shadow(uint32_t lx, uint32_t ly) {
    const double dx = lx < kWinW ? 0.0 : lx - kWinW + 1.0, dy = ly < kWinH ? 0.0 : ly - kWinH + 1.0;
    if (lx < 6 || ly < 6) return 0.0;
    return 0.45 * std::max(0.0, 1.0 - std::hypot(dx, dy) / kShadow);
  }
  static void window_face(uint32_t lx, uint32_t ly, uint8_t out[3]) {
    const bool border = lx < 1 || ly < 1 || lx + 1 >= kWinW || ly + 1 >= kWinH;
    const bool title = ly < 30;
    // Lines of text: strokes of a few pixels in rows of 18, with coloured fringes.
    const bool text = !title && ly > 40 && lx > 16 && lx + 16 < kWinW && (ly - 40) % 18 < 11 &&
                      ((lx * 7 + (ly - 40) / 18 * 13) % 11) < 4;
    const bool fringe = !title && ly > 40 && lx > 16 && lx + 16 < kWinW && (ly - 40) % 18 < 11 &&
                        ((lx * 7 + (ly - 40) / 18 * 13) % 11) == 4;
    if (border) {
      out[0] = out[1] = out[2] = 60;
    } else if (title) {
      out[0] = 200, out[1] = 130, out[2] = 50;
    } else if (text) {
      out[0] = out[1] = out[2] = 25;
    } else if (fringe) {
      out[0] = 190, out[1] = 120, out[2] = 90;
    } else {
      out[0] = out[1] = out[2] = 248;
    }
  }
  void put(uint32_t x, uint32_t y, uint8_t b, uint8_t g, uint8_t r) {
    uint8_t* px = &bgra_[(size_t{y} * kW + x) * 4];
    px[0] = b, px[1] = g, px[2] = r, px[3] = 255;
  }
  void restore(const Rect& r) {
    for (uint32_t y = r.y; y < r.y + r.h; ++y) {
      const size_t at = (size_t{y} * kW + r.x) * 4;
      std::memcpy(&bgra_[at], &photo()[at], size_t{r.w} * 4);
    }
  }
  void draw_digit(uint32_t x, uint32_t y, int d) {
    // Segments a..g of a 9x14 digit; -1 is the colon.
    static constexpr uint8_t kSegs[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};
    auto fill = [&](uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
      for (uint32_t r = y0; r < y0 + h; ++r)
        for (uint32_t c = x0; c < x0 + w; ++c) put(c, r, 235, 235, 235);
    };
    if (d < 0) {
      fill(x + 4, y + 3, 2, 2);
      fill(x + 4, y + 9, 2, 2);
      return;
    }
    const uint8_t s = kSegs[d];
    if (s & 0x01) fill(x + 1, y, 7, 2);
    if (s & 0x02) fill(x + 7, y + 1, 2, 6);
    if (s & 0x04) fill(x + 7, y + 7, 2, 6);
    if (s & 0x08) fill(x + 1, y + 12, 7, 2);
    if (s & 0x10) fill(x, y + 7, 2, 6);
    if (s & 0x20) fill(x, y + 1, 2, 6);
    if (s & 0x40) fill(x + 1, y + 6, 7, 2);
  }

  std::vector<uint8_t> bgra_;
  std::optional<Rect> win_;
  uint32_t version_ = 0;
};

// ---- the loop's clock, capturer and encoders ----

class SimClock final : public server::ThreadClock {
 public:
  Clock::time_point now() override { return t; }
  void sleep_for(Clock::duration d) override { t += d; }
  Clock::time_point t = Clock::now();
};

// What happens on the desktop when: each step is applied once its time has come.
struct Step {
  std::chrono::milliseconds at;
  std::function<void(Desktop&)> apply;
};

class SceneCapturer final : public kestrel::common::Capturer {
 public:
  SceneCapturer(SimClock& clock, Desktop& desk, std::vector<Step> steps, std::chrono::milliseconds end,
                std::function<void()> done)
      : clock_(clock), start_(clock.t), desk_(desk), steps_(std::move(steps)), end_(end), done_(std::move(done)) {}
  kestrel::common::IoResult<kestrel::common::Frame> frame(std::chrono::nanoseconds timeout) override {
    const auto now = clock_.t - start_;
    while (next_ < steps_.size() && steps_[next_].at <= now) steps_[next_++].apply(desk_);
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
  SimClock& clock_;
  SimClock::Clock::time_point start_;
  Desktop& desk_;
  std::vector<Step> steps_;
  size_t next_ = 0;
  std::chrono::milliseconds end_;
  std::function<void()> done_;
  std::optional<uint32_t> grabbed_;
  size_t stride_ = size_t{kW} * 4;
};

enum class Heal : uint8_t { On, Off };

// What the heal frames of a measured span cost.
struct HealCost {
  double bytes = 0, cpu = 0;
  int frames = 0;
};

// The real encoder, with the heal refused when it is off; it adds up its heal
// frames while `measuring` holds.
class HealSwitch final : public codec::Encoder {
 public:
  HealSwitch(std::unique_ptr<codec::Encoder> inner, Heal heal, HealCost& cost, const bool& measuring)
      : inner_(std::move(inner)), heal_(heal), cost_(cost), measuring_(measuring) {}
  wyq_common::Result<message::VideoFrame> encode_to_message(std::span<const uint8_t> f, int64_t ms) override {
    return inner_->encode_to_message(f, ms);
  }
  wyq_common::Result<message::VideoFrame> encode_heal(std::span<const uint8_t> f, int64_t ms,
                                                      const codec::HealRegion& region) override {
    if (heal_ == Heal::Off) return wyq_common::make_error("heal off");
    const double before = process_cpu();
    auto out = inner_->encode_heal(f, ms, region);
    const double cpu = process_cpu() - before;
    size_t cells = 0, bytes = 0;
    for (uint8_t c : region.cells) cells += c ? 1 : 0;
    if (out) {
      const auto* list = out->has_vp8s() ? &out->vp8s() : out->has_vp9s() ? &out->vp9s() : &out->av1s();
      for (const auto& e : list->frames) bytes += e.data.size();
    }
    if (measuring_) {
      cost_.bytes += static_cast<double>(bytes);
      cost_.cpu += cpu;
      cost_.frames += out ? 1 : 0;
    }
    if (std::getenv("PT_BENCH_TRACE")) {
      std::fprintf(stderr, "heal at %lld ms: %zu cells, %s %zu B, %.1f ms\n", static_cast<long long>(ms), cells,
                   out ? "sent" : out.error().message.c_str(), bytes, cpu * 1e3);
    }
    return out;
  }
  bool heals() const override { return heal_ == Heal::On && inner_->heals(); }
  void set_changed_region(const codec::HealRegion* changed) override { inner_->set_changed_region(changed); }
  codec::EncodeInputFormat input_format() const override { return inner_->input_format(); }
  wyq_common::Result<void> set_quality(float q) override { return inner_->set_quality(q); }
  uint32_t bitrate() const override { return inner_->bitrate(); }
  bool can_change_quality() const override { return inner_->can_change_quality(); }
  bool never_repeats_picture() const override { return inner_->never_repeats_picture(); }
  bool abandons_on_failures() const override { return inner_->abandons_on_failures(); }
  void before_abandon() override { inner_->before_abandon(); }

 private:
  std::unique_ptr<codec::Encoder> inner_;
  Heal heal_;
  HealCost& cost_;
  const bool& measuring_;
};

codec::EncoderConfig config_of(CodecFormat format) {
  if (format == CodecFormat::AV1) return codec::AomEncoderConfig{kW, kH, kQuality, std::nullopt};
  return codec::VpxEncoderConfig{kW, kH, kQuality, format == CodecFormat::VP8 ? codec::VpxCodec::VP8 : codec::VpxCodec::VP9,
                                 std::nullopt};
}

// ---- one run ----

struct Figures {
  double bytes = 0, server_cpu = 0, viewer_cpu = 0, seconds = 0;
  int frames = 0, keys = 0;
  HealCost heals;
  // The window's residue at the end: pixels over 6 % and over 3 %, the largest difference.
  int over = -1, over3 = -1, worst = -1;
  bool ran = false;
  std::string error;
  double bytes_per_s() const { return seconds > 0 ? bytes / seconds : 0; }
  double server_pct() const { return seconds > 0 ? 100 * server_cpu / seconds : 0; }
  double viewer_pct() const { return seconds > 0 ? 100 * viewer_cpu / seconds : 0; }
};

struct Scene {
  std::vector<Step> steps;
  std::chrono::milliseconds end;
  std::chrono::milliseconds measure_from;
  bool residue = false;   // measure the window's residue at the end
  std::optional<Rect> spare;  // left out of the residue (a region that keeps changing)
};

struct Residue {
  int over6 = -1, over3 = -1, worst = -1;
};
// The luma of the viewer's last picture against the encoder's input, over the window
// and its shadow less `spare`: pixels more than 6 % and 3 % off, the largest difference.
Residue residue(const kestrel::common::codec::Decoder& decoder, Desktop& desk,
                            const codec::EncodeInputFormat& f, const std::optional<Rect>& spare) {
  std::optional<kestrel::common::DecodedPlanes> planes;
  if (decoder.vp8) planes = decoder.vp8->last_planes();
  if (decoder.vp9) planes = decoder.vp9->last_planes();
  if (decoder.av1) planes = decoder.av1->last_planes();
  if (!planes || !desk.window()) return {};
  std::vector<uint8_t> yuv, mid;
  const size_t stride = size_t{kW} * 4;
  const kestrel::common::Frame frame{desk.bgra(), kW, kH, std::span<const size_t>(&stride, 1),
                                     kestrel::common::PixelFormat::BGRA};
  if (!kestrel::common::convert::frame_to_yuv(frame, f, yuv, mid)) return {};
  const auto& got = planes->planes[0];
  const Rect w{desk.window()->x, desk.window()->y, kWinW + 12, kWinH + 12};
  Residue out{0, 0, 0};
  for (uint32_t y = w.y; y < w.y + w.h; ++y) {
    for (uint32_t x = w.x; x < w.x + w.w; ++x) {
      if (spare && x + 16 >= spare->x && x < spare->x + spare->w + 16 && y + 16 >= spare->y &&
          y < spare->y + spare->h + 16)
        continue;
      const int d = std::abs(int(got.data[y * got.stride + x]) - int(yuv[y * f.stride[0] + x]));
      out.worst = std::max(out.worst, d);
      if (d * 100 > 6 * 255) ++out.over6;
      if (d * 100 > 3 * 255) ++out.over3;
    }
  }
  return out;
}

Figures run_scene(CodecFormat format, Heal heal, Scene scene) {
  Figures out;
  SimClock clock;
  vs::FixedQosLink qos(vs::QosView{.ratio = kQuality});
  Desktop desk;
  desk.window_at(400, 220);
  desk.clock(0);
  auto state = std::make_shared<ConnServiceState>(vs::service_name(false, 0), true);
  const auto services = vs::make_video_services();
  vs::new_video_service(services, false, 0)->join();  // the index's notifier
  QueueReceiver main, video;
  state->subscribe(ConnSubscriber{1, main.sender(), video.sender()});
  client::VideoHandler viewer(format, 0);
  codec::EncodeInputFormat input{};

  const auto start = clock.t;
  double cpu_from = 0, viewer_from = 0, viewer_cpu = 0;
  bool measuring = false;
  auto in_window = [&] { return clock.t - start >= scene.measure_from; };

  vs::VideoLoopDeps deps;
  deps.clock = &clock;
  deps.services = services;
  deps.qos = &qos;
  deps.create_capturer = [&](uint32_t, vs::SourceKind) -> wyq_common::Result<vs::CaptureSetup> {
    vs::CaptureSetup s;
    s.capturer = std::make_shared<SceneCapturer>(clock, desk, scene.steps, scene.end, [&] { state->unsubscribe(1); });
    s.width = kW;
    s.height = kH;
    return s;
  };
  deps.setup_encoder = [&](const vs::EncoderArgs&) -> wyq_common::Result<vs::EncoderSetup> {
    vs::EncoderSetup e;
    e.config = config_of(format);
    auto made = codec::create_encoder(e.config, false);
    if (!made) return std::unexpected(made.error());
    input = (*made)->input_format();
    e.encoder = std::make_unique<HealSwitch>(std::move(*made), heal, out.heals, measuring);
    e.format = format;
    e.i444 = codec::peer_decodings_snapshot(e.config);
    codec::update_fallback_format(e.config);
    return e;
  };
  deps.wait_notices = [&](vs::FetchWait& fw, std::unordered_set<ConnId>& fetched, std::chrono::milliseconds t) {
    if (!measuring && in_window()) {
      measuring = true;
      cpu_from = process_cpu();
      viewer_from = viewer_cpu;
    }
    while (auto item = video.try_pop()) {
      if (!item->message->has_video_frame()) continue;
      const auto& vf = item->message->video_frame();
      const double before = process_cpu();
      message::Chroma chroma = message::Chroma::I420;
      (void)viewer.handle_frame(vf, chroma);
      viewer_cpu += process_cpu() - before;
      if (!measuring) continue;
      ++out.frames;
      const message::EncodedVideoFrames* list = vf.has_vp8s() ? &vf.vp8s() : vf.has_vp9s() ? &vf.vp9s() : vf.has_av1s() ? &vf.av1s() : nullptr;
      if (!list) continue;
      for (const auto& f : list->frames) {
        out.bytes += static_cast<double>(f.data.size());
        out.keys += f.key ? 1 : 0;
      }
    }
    for (ConnId id : fw.sent_to()) vs::post_fetch_notice(*services, 0, id, std::nullopt);
    fw.wait_notices(fetched, t);
  };

  auto r = vs::run(vs::VideoRun{state, 0, vs::SourceKind::Monitor}, deps);
  const double cpu_to = process_cpu();
  if (!r) {
    out.error = r.error().message;
    return out;
  }
  if (!measuring) {
    out.error = "the run ended before its measured span";
    return out;
  }
  out.seconds = std::chrono::duration<double>(scene.end - scene.measure_from).count();
  out.viewer_cpu = viewer_cpu - viewer_from;
  out.server_cpu = cpu_to - cpu_from - out.viewer_cpu;
  if (scene.residue) {
    const Residue r = residue(viewer.decoder(), desk, input, scene.spare);
    out.over = r.over6, out.over3 = r.over3, out.worst = r.worst;
  }
  out.ran = true;
  return out;
}

std::vector<Step> clock_ticks(std::chrono::milliseconds from, std::chrono::milliseconds to) {
  std::vector<Step> steps;
  for (auto t = from; t <= to; t += 1000ms) {
    const int s = static_cast<int>(t.count() / 1000);
    steps.push_back({t, [s](Desktop& d) { d.clock(s); }});
  }
  return steps;
}

// Measured after the first heals of the seconds and the tens of seconds (each
// healed after its first change); the long run has two minutes in it.
Scene clock_scene(bool short_run) {
  const auto end = short_run ? 9000ms : 130000ms;
  return Scene{clock_ticks(1000ms, end), end, short_run ? 4000ms : 12000ms, false, std::nullopt};
}

Scene still_scene(bool short_run) { return Scene{{}, short_run ? 5000ms : 20000ms, 2000ms, false, std::nullopt}; }

Scene busy_scene(bool short_run) {
  const auto end = short_run ? 4000ms : 10000ms;
  Scene s{clock_ticks(1000ms, end), end, 0ms, true, std::nullopt};
  for (auto t = 250ms; t < end; t += 250ms) {
    const int step = static_cast<int>(t.count() / 250);
    s.steps.push_back({t, [step](Desktop& d) { d.progress(step); }});
  }
  std::sort(s.steps.begin(), s.steps.end(), [](const Step& a, const Step& b) { return a.at < b.at; });
  s.spare = Rect{400 + 40, 220 + kWinH - 40, 640, 8};
  return s;
}

// The window dragged 10 frames of 30 px at 2 s (after the first heal), then one
// tick of the clock at 4.5 s: the stream's next picture after the heal.
Scene move_scene() {
  Scene s{{}, 4800ms, 2400ms, false, std::nullopt};
  for (int i = 1; i <= 10; ++i) {
    s.steps.push_back({2000ms + std::chrono::milliseconds(33 * i), [i](Desktop& d) { d.window_at(400 + 30u * i, 220); }});
  }
  s.steps.push_back({4500ms, [](Desktop& d) { d.clock(4); }});
  return s;
}

// ---- the heal as it was: a whole-picture key frame from a context of its own ----

struct Cost {
  double bytes = 0, cpu = 0;
};

std::vector<uint8_t> desktop_input(const codec::EncodeInputFormat& f, uint32_t window_x) {
  Desktop d;
  d.window_at(window_x, 220);
  d.clock(0);
  std::vector<uint8_t> yuv, mid;
  const size_t stride = size_t{kW} * 4;
  (void)kestrel::common::convert::frame_to_yuv(
      kestrel::common::Frame{d.bgra(), kW, kH, std::span<const size_t>(&stride, 1), kestrel::common::PixelFormat::BGRA},
      f, yuv, mid);
  return yuv;
}

Cost finest_key_vpx(bool vp9, const std::vector<uint8_t>& yuv, const codec::EncodeInputFormat& f) {
  vpx_codec_iface_t* iface = vp9 ? vpx_codec_vp9_cx() : vpx_codec_vp8_cx();
  vpx_codec_enc_cfg_t cfg{};
  if (vpx_codec_enc_config_default(iface, &cfg, 0) != VPX_CODEC_OK) return {};
  cfg.g_w = kW, cfg.g_h = kH, cfg.g_timebase = {1, 1000}, cfg.g_threads = kThreads;
  cfg.rc_end_usage = VPX_Q, cfg.rc_min_quantizer = cfg.rc_max_quantizer = 0, cfg.kf_mode = VPX_KF_DISABLED;
  if (vp9) cfg.g_lag_in_frames = 0;
  vpx_codec_ctx_t ctx{};
  const double t0 = process_cpu();
  if (vpx_codec_enc_init(&ctx, iface, &cfg, 0) != VPX_CODEC_OK) return {};
  vpx_codec_control(&ctx, VP8E_SET_CQ_LEVEL, 0);
  if (vp9) {
    vpx_codec_control(&ctx, VP9E_SET_LOSSLESS, 1);
    vpx_codec_control(&ctx, VP8E_SET_CPUUSED, 7);
    vpx_codec_control(&ctx, VP9E_SET_ROW_MT, 1);
    vpx_codec_control(&ctx, VP9E_SET_TILE_COLUMNS, 4);
  } else {
    vpx_codec_control(&ctx, VP8E_SET_CPUUSED, 12);
  }
  vpx_image_t img{};
  vpx_img_wrap(&img, VPX_IMG_FMT_I420, kW, kH, 1, const_cast<uint8_t*>(yuv.data()));
  img.planes[1] = const_cast<uint8_t*>(yuv.data()) + f.u_offset;
  img.planes[2] = const_cast<uint8_t*>(yuv.data()) + f.v_offset;
  for (int p = 0; p < 3; ++p) img.stride[p] = static_cast<int>(f.stride[p]);
  Cost c;
  for (const vpx_image_t* in : std::initializer_list<const vpx_image_t*>{&img, nullptr}) {
    if (vpx_codec_encode(&ctx, in, 0, 1, in ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME) != VPX_CODEC_OK) break;
    vpx_codec_iter_t it = nullptr;
    while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&ctx, &it))
      if (pkt->kind == VPX_CODEC_CX_FRAME_PKT) c.bytes += static_cast<double>(pkt->data.frame.sz);
  }
  c.cpu = process_cpu() - t0;
  vpx_codec_destroy(&ctx);
  return c;
}

Cost finest_key_aom(const std::vector<uint8_t>& yuv, const codec::EncodeInputFormat& f) {
  aom_codec_enc_cfg_t cfg{};
  if (aom_codec_enc_config_default(aom_codec_av1_cx(), &cfg, AOM_USAGE_REALTIME) != AOM_CODEC_OK) return {};
  cfg.g_usage = AOM_USAGE_REALTIME, cfg.g_w = kW, cfg.g_h = kH, cfg.g_threads = kThreads, cfg.g_timebase = {1, 1000};
  cfg.g_lag_in_frames = 0, cfg.rc_end_usage = AOM_Q, cfg.rc_min_quantizer = cfg.rc_max_quantizer = 0;
  cfg.kf_mode = AOM_KF_DISABLED;
  aom_codec_ctx_t ctx{};
  const double t0 = process_cpu();
  if (aom_codec_enc_init(&ctx, aom_codec_av1_cx(), &cfg, 0) != AOM_CODEC_OK) return {};
  for (const auto& control : kestrel::common::aom::encoder_controls(kW, kH, kThreads))
    aom_codec_control(&ctx, control.id, control.value);
  aom_codec_control(&ctx, AV1E_SET_AQ_MODE, 0);
  aom_codec_control(&ctx, AOME_SET_CQ_LEVEL, 0);
  aom_codec_control(&ctx, AV1E_SET_LOSSLESS, 1);
  aom_image_t img{};
  aom_img_wrap(&img, AOM_IMG_FMT_I420, kW, kH, 1, const_cast<uint8_t*>(yuv.data()));
  img.planes[1] = const_cast<uint8_t*>(yuv.data()) + f.u_offset;
  img.planes[2] = const_cast<uint8_t*>(yuv.data()) + f.v_offset;
  for (int p = 0; p < 3; ++p) img.stride[p] = static_cast<int>(f.stride[p]);
  Cost c;
  if (aom_codec_encode(&ctx, &img, 0, 1, AOM_EFLAG_FORCE_KF) == AOM_CODEC_OK) {
    aom_codec_iter_t it = nullptr;
    while (const aom_codec_cx_pkt_t* pkt = aom_codec_get_cx_data(&ctx, &it))
      if (pkt->kind == AOM_CODEC_CX_FRAME_PKT) c.bytes += static_cast<double>(pkt->data.frame.sz);
  }
  c.cpu = process_cpu() - t0;
  aom_codec_destroy(&ctx);
  return c;
}

// The stream's key frame of the same picture (its first picture is one).
Cost stream_key(CodecFormat format, const std::vector<uint8_t>& yuv) {
  auto e = codec::create_encoder(config_of(format), false);
  if (!e) return {};
  const double t0 = process_cpu();
  auto vf = (*e)->encode_to_message(yuv, 0);
  Cost c;
  c.cpu = process_cpu() - t0;
  if (vf) {
    const message::EncodedVideoFrames* list = vf->has_vp8s() ? &vf->vp8s() : vf->has_vp9s() ? &vf->vp9s() : &vf->av1s();
    for (const auto& f : list->frames) c.bytes += static_cast<double>(f.data.size());
  }
  return c;
}

Cost heal_as_it_was(CodecFormat format) {
  auto e = codec::create_encoder(config_of(format), false);
  if (!e) return {};
  const auto f = (*e)->input_format();
  const auto yuv = desktop_input(f, 400 + 300);
  const Cost key = format == CodecFormat::AV1 ? finest_key_aom(yuv, f) : finest_key_vpx(format == CodecFormat::VP9, yuv, f);
  const Cost next = stream_key(format, yuv);
  return Cost{key.bytes + next.bytes, key.cpu + next.cpu};
}

// ---- the report ----

const char* verdict(bool holds) { return holds ? "holds" : "MISSED"; }

double ratio(double on, double off) { return off > 0 ? on / off : (on > 0 ? INFINITY : 1.0); }

}  // namespace

int main(int argc, char** argv) {
  bool short_run = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--benchmark")) short_run = true;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  codec::set_machine_load_probe([] { return codec::MachineLoad{2ull * kThreads, 64ull << 30, 0.0}; });
  const Scene clock = clock_scene(short_run), still = still_scene(short_run), busy = busy_scene(short_run),
              move = move_scene();
  std::printf("bench_still: 1920x1080, quality %.2f, %u codec threads, the loop at 30 fps on its own clock\n", kQuality,
              kThreads);
  std::printf("clock: ticks each second, measured over %.0f s after %.0f s; still: %.0f s after %.0f s; busy: %.0f s\n",
              std::chrono::duration<double>(clock.end - clock.measure_from).count(),
              std::chrono::duration<double>(clock.measure_from).count(),
              std::chrono::duration<double>(still.end - still.measure_from).count(),
              std::chrono::duration<double>(still.measure_from).count(),
              std::chrono::duration<double>(busy.end).count());
  bool all_ran = true;
  for (const CodecFormat format : {CodecFormat::VP8, CodecFormat::VP9, CodecFormat::AV1}) {
    const char* name = codec::codec_format_name(format).data();
    const Figures on = run_scene(format, Heal::On, clock), off = run_scene(format, Heal::Off, clock);
    const Figures idle = run_scene(format, Heal::On, still);
    const Figures busy_on = run_scene(format, Heal::On, busy), busy_off = run_scene(format, Heal::Off, busy);
    const Figures move_on = run_scene(format, Heal::On, move), move_off = run_scene(format, Heal::Off, move);
    for (const Figures* f : {&on, &off, &idle, &busy_on, &busy_off, &move_on, &move_off}) {
      if (!f->ran) {
        std::printf("%s: a run failed: %s\n", name, f->error.c_str());
        all_ran = false;
      }
    }
    if (!all_ran) continue;
    const double b = ratio(on.bytes, off.bytes), s = ratio(on.server_cpu, off.server_cpu),
                 v = ratio(on.viewer_cpu, off.viewer_cpu);
    std::printf("\n%s clock  heal on : %9.0f B/s, server %5.1f %%, viewer %5.1f %% of a core, %d frames, %d key\n", name,
                on.bytes_per_s(), on.server_pct(), on.viewer_pct(), on.frames, on.keys);
    std::printf("%s clock  heal off: %9.0f B/s, server %5.1f %%, viewer %5.1f %% of a core, %d frames, %d key\n", name,
                off.bytes_per_s(), off.server_pct(), off.viewer_pct(), off.frames, off.keys);
    std::printf("%s clock  on/off: bytes %.2f x, server %.2f x, viewer %.2f x (goal 1.20 each: %s)\n", name, b, s, v,
                verdict(b <= 1.2 && s <= 1.2 && v <= 1.2));
    std::printf("%s still  heal on : %.0f B/s, %d frames, server %.1f %% (goal nothing sent: %s)\n", name,
                idle.bytes_per_s(), idle.frames, idle.server_pct(), verdict(idle.frames == 0));
    std::printf(
        "%s busy   window residue, px over 6 %% / over 3 %% (worst of 255): heal on %d / %d (%d), heal off %d / %d (%d) "
        "(goal none over 3 %%: %s)\n",
        name, busy_on.over, busy_on.over3, busy_on.worst, busy_off.over, busy_off.over3, busy_off.worst,
        verdict(busy_on.over3 == 0));
    const Cost was = heal_as_it_was(format);
    const HealCost& h = move_on.heals;
    std::printf(
        "%s move   the heal after the move: %d frame(s), %.0f B, %.1f ms CPU to make (all frames %+.0f B, server %+.1f ms "
        "beside the heal off); a finest whole-picture key + the stream's next key: %.0f B, %.1f ms (goal at most that: "
        "%s)\n",
        name, h.frames, h.bytes, h.cpu * 1e3, move_on.bytes - move_off.bytes, (move_on.server_cpu - move_off.server_cpu) * 1e3,
        was.bytes, was.cpu * 1e3, verdict(h.bytes <= was.bytes && h.cpu <= was.cpu));
  }
  return all_ran ? 0 : 1;
}
