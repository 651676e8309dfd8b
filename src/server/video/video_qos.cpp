// The frame rate and quality ratio shared by every video service of a server,
// and the per-connection adaptation of the frame rate to the measured delay.

#include "server/video/video_qos.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "wyq_common/config/config.h"
#include "wyq_common/log.h"

namespace server {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::video_qos";

constexpr auto kAdjustGap = std::chrono::seconds(3);
constexpr uint64_t kDynamicFrames = 6;
constexpr uint32_t kNoSampleDelay = 150;
constexpr uint32_t kBadExcess = 150;
constexpr uint32_t kOverdueMs = 2000;
constexpr size_t kSampleCount = 2;
constexpr size_t kHistoryCount = 20;
constexpr uint32_t kFloorBitrate = 1000;  // kbit/s the floor aims at
constexpr uint32_t kRatioStepKbps = 150;

uint8_t saturating_inc(uint8_t v) { return v == 255 ? v : static_cast<uint8_t>(v + 1); }
uint32_t saturating_sub(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }

void push_bounded(std::deque<uint32_t>& q, uint32_t v, size_t cap) {
  if (q.size() >= cap) q.pop_front();
  q.push_back(v);
}

std::optional<uint32_t> sample_mean(const std::deque<uint32_t>& samples) {
  if (samples.empty()) return std::nullopt;
  const uint64_t sum = std::accumulate(samples.begin(), samples.end(), uint64_t{0});
  return static_cast<uint32_t>(sum / samples.size());
}

// The mean of a user's samples above its base; a user without samples counts as 150.
uint32_t mean_delay(const QosUser& user) {
  const auto mean = sample_mean(user.delay_samples);
  if (!mean) return kNoSampleDelay;
  return saturating_sub(*mean, user.base_delay.value_or(0));
}

uint32_t saturating_u32(float v) {
  if (!(v > 0)) return 0;  // NaN too
  if (v >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

// The floor and slow-growth ceiling of the frame rate for a quality level.
struct RateBounds {
  uint32_t floor;
  uint32_t ceiling;
};
RateBounds rate_bounds(float target) {
  if (target >= kBestRatio) return {8, 16};
  if (target >= kBalancedRatio) return {10, 20};
  return {12, 24};
}

}  // namespace

SteadyClock::time_point QosClock::now() const { return steady ? steady() : SteadyClock::now(); }

int64_t QosClock::wall() const {
  if (wall_ms) return wall_ms();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return std::max<int64_t>(ms, 0);
}

VideoQoS::VideoQoS() : VideoQoS(QosClock{}) {}

VideoQoS::VideoQoS(QosClock c) : clock(std::move(c)), last_adjust(clock.now()) {}

uint32_t VideoQoS::user_fps(const QosUser& user) {
  uint32_t fps = user.custom_fps.value_or(kDefaultUserFps);
  if (user.peer_auto_fps && (fps == 0 || *user.peer_auto_fps < fps)) fps = *user.peer_auto_fps;
  return std::clamp(fps, kMinFps, kMaxFps);
}

uint32_t VideoQoS::refresh_fps() { return refresh_fps(clock.now()); }

uint32_t VideoQoS::refresh_fps(SteadyClock::time_point now) {
  if (users.empty()) {
    fps = kNoUsersFps;
    return fps;
  }
  uint32_t wanted = kMaxFps;
  uint32_t allowed = UINT32_MAX;
  bool young = false;
  for (const auto& [id, user] : users) {
    wanted = std::min(wanted, user_fps(user));
    allowed = std::min(allowed, user.auto_fps.value_or(kCautiousFps));
    // A mark in the future counts as young too.
    if (user.opened_at && now - *user.opened_at < std::chrono::seconds(1)) young = true;
  }
  wanted = std::max(wanted, kMinFps);
  if (young) allowed = std::min(allowed, kCautiousFps);
  fps = allowed == 0 ? 1 : std::min(allowed, wanted);
  return fps;
}

float quality_ratio(QualityKind kind, float custom) {
  switch (kind) {
    case QualityKind::Best:
      return kBestRatio;
    case QualityKind::Balanced:
      return kBalancedRatio;
    case QualityKind::Low:
      return kLowRatio;
    case QualityKind::Custom:
      return custom;
  }
  return kBalancedRatio;
}

float custom_quality_ratio(int32_t value) {
  const auto percent = static_cast<float>((static_cast<uint32_t>(value) >> 8) & 0xFFF);
  return std::clamp(percent * 2.0f / 100.0f, kMinCustomRatio, kMaxCustomRatio);
}

std::optional<QualityRecord> VideoQoS::newest_quality() const {
  const QualityRecord* latest = nullptr;
  for (const auto& [id, user] : users) {
    if (user.quality && (!latest || user.quality->time_ms >= latest->time_ms)) latest = &*user.quality;
  }
  if (!latest) return std::nullopt;
  return *latest;
}

float VideoQoS::target_ratio() const {
  const auto q = newest_quality();
  return q ? quality_ratio(q->kind, q->ratio) : kBalancedRatio;
}

float VideoQoS::refresh_ratio() {
  ratio = target_ratio();
  return ratio;
}

bool VideoQoS::set_user_quality(ConnId id, QualityRecord record) {
  auto it = users.find(id);
  if (it == users.end()) return false;
  it->second.quality = record;
  refresh_ratio();
  return true;
}

bool VideoQoS::set_user_custom_fps(ConnId id, uint32_t value) {
  if (value < kMinFps || value > kMaxFps) return false;
  auto it = users.find(id);
  if (it == users.end()) return false;
  it->second.custom_fps = value;
  return true;
}

void VideoQoS::add_user(ConnId id) {
  users.insert_or_assign(id, QosUser{.opened_at = clock.now()});
  abr = wyq_common::config::Config::get_option("enable-abr") != "N";
}

void VideoQoS::remove_user(ConnId id) {
  users.erase(id);
  if (!users.empty()) {
    refresh_fps();
    return;
  }
  // The loops still running keep their records: they register only when they
  // start, so dropping them here would leave their reports unheard until the
  // next restart.
  auto running = std::move(displays);
  for (auto& [name, display] : running) display.frame_count = 0;
  auto c = std::move(clock);
  *this = VideoQoS(std::move(c));
  displays = std::move(running);
}

void VideoQoS::set_custom_fps(ConnId id, uint32_t value) { set_user_custom_fps(id, value); }

void VideoQoS::set_peer_fps(ConnId id, uint32_t value) {
  if (value < kMinFps || value > kMaxFps) return;
  if (auto it = users.find(id); it != users.end()) it->second.peer_auto_fps = value;
}

void VideoQoS::set_record(ConnId id, bool value) {
  if (auto it = users.find(id); it != users.end()) it->second.record = value;
}

void VideoQoS::set_image_quality(ConnId id, int32_t image_quality, int32_t custom_image_quality) {
  int32_t q = 0;
  if (image_quality >= 2 && image_quality <= 4) {
    q = image_quality;
  } else if (image_quality == 0 && custom_image_quality >= 1) {
    q = custom_image_quality;
  } else {
    return;
  }
  QualityRecord record{.time_ms = clock.wall()};
  switch (q) {
    case 4:
      record.kind = QualityKind::Best;
      break;
    case 3:
      record.kind = QualityKind::Balanced;
      break;
    case 2:
      record.kind = QualityKind::Low;
      break;
    default:
      record.kind = QualityKind::Custom;
      record.ratio = custom_quality_ratio(q);
      break;
  }
  record.ratio = quality_ratio(record.kind, record.ratio);
  set_user_quality(id, record);
}

SteadyClock::duration VideoQoS::frame_interval() const {
  const uint32_t rate = (fps == 0 || fps > kMaxFps) ? kDefaultUserFps : fps;
  return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(1.0 / rate));
}

float VideoQoS::read_ratio() {
  if (!(ratio >= kMinValidRatio && ratio <= kMaxValidRatio)) ratio = kBalancedRatio;
  return ratio;
}

bool VideoQoS::any_recording() const {
  return std::any_of(users.begin(), users.end(), [](const auto& u) { return u.second.record; });
}

void VideoQoS::add_display(const std::string& name) { displays[name] = QosDisplay{}; }

void VideoQoS::drop_display(const std::string& name) { displays.erase(name); }

void VideoQoS::set_can_change_quality(const std::string& name, bool value) {
  if (auto it = displays.find(name); it != displays.end()) it->second.can_change_quality = value;
}

bool VideoQoS::quality_adjustable() const {
  return abr && std::all_of(displays.begin(), displays.end(),
                            [](const auto& d) { return d.second.can_change_quality; });
}

bool VideoQoS::can_reduce_bitrate() const {
  return quality_adjustable() && !displays.empty() && ratio > ratio_floor() * 1.02f;
}

void VideoQoS::report_display_frames(const std::string& name, uint64_t frames) {
  if (auto it = displays.find(name); it != displays.end()) it->second.frame_count += frames;
  refresh_fps();
  if (!quality_adjustable()) {
    ratio = target_ratio();
    return;
  }
  if (clock.now() - last_adjust >= kAdjustGap) {
    const bool dynamic = std::any_of(displays.begin(), displays.end(),
                                     [](const auto& d) { return d.second.frame_count >= kDynamicFrames; });
    tune_ratio(dynamic);
  }
}

float VideoQoS::ratio_floor() const {
  const auto q = newest_quality();
  const auto kind = q ? std::optional(q->kind) : std::nullopt;
  float floor = 0;
  if (kind == QualityKind::Low || kind == QualityKind::Custom) {
    floor = 0.1f;
  } else if (bitrate == 0) {
    floor = kind == QualityKind::Best ? 0.6f : 0.335f;
  } else {
    // The ratio at which the encoder would aim at about 1000 kbit/s.
    const float x = std::max(ratio * static_cast<float>(kFloorBitrate) / static_cast<float>(bitrate), 0.1f);
    if (kind == QualityKind::Best) {
      floor = x >= 0.6f ? 0.6f : std::max(x, 0.2f);
    } else {
      floor = std::min(x, 0.335f);
    }
  }
  return std::min(floor, target_ratio());
}

void VideoQoS::tune_ratio(bool dynamic_screen) {
  if (!quality_adjustable() || users.empty()) return;
  uint32_t max_delay = 0;
  bool pressed = false;
  float factor = 1.0f;
  for (const auto& [id, user] : users) {
    const uint32_t d = mean_delay(user);
    max_delay = std::max(max_delay, d);
    if (user.bad < 2 && user.timeout_ticks < 2) continue;
    pressed = true;
    float f = 0.95f;
    if (!user.delay_samples.empty()) {
      if (d < 200) {
        f = 0.95f;
      } else if (d < 300) {
        f = 0.90f;
      } else if (d < 500) {
        f = user.bad == 3 ? 0.70f : 0.85f;
      } else {
        f = user.bad == 3 ? 0.50f : 0.80f;
      }
    }
    factor = std::min(factor, f);
  }
  const auto clear_counts = [&] {
    for (auto& [name, display] : displays) display.frame_count = 0;
  };
  if (!pressed && max_delay >= kNoSampleDelay) {
    clear_counts();
    return;
  }
  const float cur = ratio;
  const float target = target_ratio();
  const float floor = ratio_floor();
  float next = cur;
  if (pressed) {
    next = cur * factor;
  } else if (dynamic_screen) {
    next = cur * (max_delay < 50 ? 1.15f : max_delay < 100 ? 1.10f : 1.05f);
  }
  if (bitrate != 0 && cur >= 0.5f) {
    next = std::min(next, cur * static_cast<float>(bitrate + kRatioStepKbps) / static_cast<float>(bitrate));
  }
  ratio = std::max(floor, std::min(next, target));
  for (auto& [id, user] : users) {
    if ((user.bad >= 2 || user.timeout_ticks >= 2) && !user.ratio_applied) {
      user.ratio_applied = true;
      user.bad_after_ratio = ratio < cur ? 0 : 2;
    }
  }
  clear_counts();
  last_adjust = clock.now();
}

namespace {

// The base follows the lowest latency, and creeps up towards a latency that has
// held for 20 samples.
void track_base_delay(QosUser& u, uint32_t delay) {
  push_bounded(u.delay_history, delay, kHistoryCount);
  u.base_delay = u.base_delay ? std::min(*u.base_delay, delay) : delay;
  if (u.delay_history.size() != kHistoryCount) return;
  const auto mid = u.delay_history.begin() + kHistoryCount / 2;
  const uint32_t m1 = *std::min_element(u.delay_history.begin(), mid);
  const uint32_t m2 = *std::min_element(mid, u.delay_history.end());
  const uint32_t lo = std::min(m1, m2);
  if (m2 <= m1 + 10 && lo > *u.base_delay) {
    *u.base_delay += std::max<uint32_t>(1, std::min<uint32_t>((lo - *u.base_delay) / 2, 50));
  }
}

// One probe's delay against the user's base, ms.
struct DelaySample {
  uint32_t delay = 0;
  uint32_t base = 0;
  uint32_t prev_avg = 0;  // the mean above the base before this sample, at least 10
  uint32_t avg_raw = 0;   // the mean above the base with it
  uint32_t avg = 0;       // the same, at least 10
  uint32_t excess = 0;    // this sample above the base
};

DelaySample take_sample(QosUser& u, uint32_t delay, std::optional<uint32_t> prev_mean) {
  DelaySample m;
  m.delay = delay;
  m.base = u.base_delay.value_or(0);
  m.prev_avg = prev_mean ? std::max<uint32_t>(saturating_sub(*prev_mean, m.base), 10) : kNoSampleDelay;
  push_bounded(u.delay_samples, delay, kSampleCount);
  m.avg_raw = saturating_sub(*sample_mean(u.delay_samples), m.base);
  m.avg = std::max<uint32_t>(m.avg_raw, 10);
  m.excess = u.base_delay ? saturating_sub(delay, *u.base_delay) : delay;
  return m;
}

// The rate the mean delay alone suggests from the current rate `s`.
uint32_t rate_for_delay(QosUser& u, const DelaySample& m, uint32_t s, RateBounds bounds) {
  const auto [floor_fps, ceiling_fps] = bounds;
  if (m.avg_raw >= 150) {
    const uint32_t x = saturating_u32(std::ceil(static_cast<float>(s) / (static_cast<float>(m.avg) / 150.0f)));
    const uint32_t q = floor_fps * 150 / m.avg;
    u.step_count = 0;
    u.low_delay_count = 0;
    if (m.avg_raw < 200) return std::max(x, floor_fps);
    if (m.avg_raw < 300) return std::min(x, floor_fps);
    if (m.avg_raw < 600) return q;
    return std::min(x, q);
  }
  uint32_t c = s;
  if (m.avg_raw < 50) {
    u.low_delay_count += 1;
    if (u.low_delay_count < 3) {
      c = s < ceiling_fps ? s + 1 : s;
    } else {
      u.low_delay_count = 0;
      c = s + 5;
    }
  } else if (m.avg_raw < 100) {
    c = (m.avg < m.prev_avg && s < ceiling_fps) ? s + 1 : s;
  }
  c = std::max(c, floor_fps);
  u.step_count += 1;
  if (u.step_count >= 3) {
    u.step_count = 0;
    c += 1;
  }
  if (m.avg_raw >= 51) u.low_delay_count = 0;
  return c;
}

// A sample near the base: the rate grows, and after a drop returns.
uint32_t after_good_sample(QosUser& u, uint32_t s, uint32_t least) {
  u.bad = 0;
  u.bad_streak = 0;
  u.ratio_applied = false;
  const uint64_t n = u.good + 1;
  u.good = std::min<uint64_t>(n, 3);
  uint32_t next = s + std::max<uint32_t>(s / 10, 1);
  if (u.restore_fps && *u.restore_fps > s) {
    // The first good sample after a drop only nudges; the second jumps back.
    if (n >= 2) {
      next = std::max(least, *u.restore_fps);
      u.restore_fps.reset();
      u.recovering = true;
      u.since_recovery = 0;
    }
  } else if (n >= 3) {
    u.restore_fps.reset();
    next = std::max(least, s + std::max<uint32_t>(s / 5, 2));
  }
  return next;
}

// A sample well above the base: the rate holds, or drops when the delay is large
// or lasts where the quality cannot give way first.
uint32_t after_bad_sample(QosUser& u, const DelaySample& m, uint32_t s, uint32_t least, bool braked,
                          bool reduce_bitrate) {
  const uint64_t n = u.bad + 1;
  u.bad = std::min<uint64_t>(n, 3);
  const uint32_t streak = u.bad_streak + 1u;
  u.bad_streak = static_cast<uint8_t>(std::min<uint32_t>(streak, 3));
  if (u.ratio_applied) u.bad_after_ratio = static_cast<uint8_t>(std::min(u.bad_after_ratio + 1, 2));
  const bool severe = u.recovering && u.since_recovery < 6 && m.excess >= 600;
  if (u.recovering && u.since_recovery <= 5 && (n >= 3 || severe)) {
    u.restore_fps = s - s / 4;
    u.recovering = false;
  }
  if (least >= s || braked) return s;
  const bool mild = m.excess < 1000 && !severe;
  const bool decrease = !mild || (streak >= 3 && (!reduce_bitrate || (u.ratio_applied && u.bad_after_ratio >= 2)));
  if (!decrease) return s;
  u.good = 0;
  u.bad_streak = 0;
  u.probe_state = kRampEnded;
  if (!u.restore_fps) u.restore_fps = s;
  return std::max(least, saturating_sub(s, std::max<uint32_t>(s / (mild ? 5 : 2), 1)));
}

// The start-up ramp: every second good sample of a fresh connection doubles the rate.
uint32_t ramp_up(QosUser& u, const DelaySample& m, uint32_t s, uint32_t next, uint32_t limit, bool braked) {
  if (u.probe_state == kRampEnded) return next;
  if (m.excess >= 50 || braked || s >= limit) {
    u.probe_state = kRampEnded;
    return next;
  }
  if (u.probe_state == RampState::FirstOfPair) {
    u.probe_state = RampState::SecondOfPair;
    return next;
  }
  const uint32_t y = std::max(2 * s, next);
  u.probe_state = y < limit ? RampState::FirstOfPair : kRampEnded;
  return std::min(y, limit);
}

}  // namespace

void VideoQoS::update_user_delay(ConnId id, uint32_t reported) {
  const RateBounds bounds = rate_bounds(target_ratio());
  const bool reduce_bitrate = can_reduce_bitrate();
  auto it = users.find(id);
  if (it == users.end()) {
    refresh_fps();
    return;
  }
  QosUser& u = it->second;
  const uint32_t delay = std::max<uint32_t>(reported, 10);
  u.timeout_ticks = 0;
  const bool braked = u.timeout_fps.has_value();
  u.timeout_fps.reset();
  const auto prev_mean = sample_mean(u.delay_samples);
  if (!braked) track_base_delay(u, delay);
  const DelaySample m = take_sample(u, delay, prev_mean);

  const uint32_t limit = user_fps(u);
  const uint32_t s = u.auto_fps.value_or(std::min(limit, kCautiousFps));
  const uint32_t c = rate_for_delay(u, m, s, bounds);
  const uint32_t d = reduce_bitrate ? std::max(c, bounds.floor) : c;
  const uint32_t least = std::max(d, std::min<uint32_t>(limit, 5));
  if (u.recovering) u.since_recovery = saturating_inc(u.since_recovery);

  const bool bad_sample = m.excess >= kBadExcess;
  const bool applied_before = u.ratio_applied;
  uint32_t next = bad_sample ? after_bad_sample(u, m, s, least, braked, reduce_bitrate) : after_good_sample(u, s, least);
  next = ramp_up(u, m, s, next, limit, braked);
  const bool adjust_now = reduce_bitrate && bad_sample && u.bad >= 2 && !applied_before;
  u.auto_fps = std::clamp(next, kMinFps, limit);
  WLOG_TRACE(
      "qos_trace t={} id={} delay={} base={} excess={} avg={} bad={} good={} braked={} fps={} ratio={:.3} "
      "reduce_bitrate={}",
      clock.wall(), id, delay, m.base, saturating_sub(delay, m.base), m.avg, u.bad, u.good, braked, *u.auto_fps,
      ratio, reduce_bitrate);
  refresh_fps();
  if (adjust_now && clock.now() - last_adjust >= kAdjustGap) tune_ratio(false);
}

void VideoQoS::note_overdue_probe(ConnId id, uint64_t elapsed_ms) {
  if (elapsed_ms <= kOverdueMs) return;
  auto it = users.find(id);
  if (it == users.end()) return;
  QosUser& u = it->second;
  u.timeout_ticks = saturating_inc(u.timeout_ticks);
  push_bounded(u.delay_samples, static_cast<uint32_t>(elapsed_ms), kSampleCount);
  const uint32_t limit = user_fps(u);
  uint32_t t = 0;
  if (!u.timeout_fps) {
    t = u.auto_fps.value_or(std::min(limit, kCautiousFps));
    u.timeout_fps = t;
    u.good = 0;
    u.bad_streak = 0;
    u.probe_state = kRampEnded;
    if (!u.restore_fps) u.restore_fps = t;
  } else {
    t = *u.timeout_fps;
  }
  // Halved for every further whole second of waiting, at most by 32.
  const uint64_t k = std::min<uint64_t>(std::max<uint64_t>(elapsed_ms / 1000, 1) - 1, 5);
  const uint32_t least = std::min<uint32_t>(5, limit);
  const uint32_t f = std::min(std::max(t >> k, least), limit);
  u.auto_fps = u.auto_fps ? std::min(*u.auto_fps, f) : std::min(t, f);
  WLOG_TRACE("qos_trace t={} id={} timeout={} fps={}", clock.wall(), id, elapsed_ms, *u.auto_fps);
  refresh_fps();
}

void VideoQoS::note_fetch(ConnId id, SteadyClock::duration waited) {
  auto it = users.find(id);
  if (it == users.end()) return;
  QosUser& u = it->second;
  if (u.probe_state == kRampEnded || u.bad != 0 || u.timeout_fps) return;
  const uint32_t limit = user_fps(u);
  if (waited * 2 * limit > std::chrono::seconds(1)) {
    u.prompt_fetches = 0;
    return;
  }
  u.prompt_fetches = saturating_inc(u.prompt_fetches);
  if (u.prompt_fetches < kPromptFetches) return;
  u.auto_fps = limit;
  u.probe_state = kRampEnded;
  WLOG_TRACE("qos_trace t={} id={} prompt fetches fps={}", clock.wall(), id, *u.auto_fps);
  refresh_fps();
}

}  // namespace server
