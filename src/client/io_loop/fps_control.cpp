#include "client/io_loop/fps_control.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "wyq_common/log.h"

namespace client::io_loop {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::client::io_loop";

// A display without frames this many ticks no longer holds the rate down...
constexpr uint64_t kSlowestZeroTicks = 14;
// ...and one tick later takes no part in the decisions.
constexpr uint64_t kDecisionZeroTicks = 15;
constexpr uint64_t kSmallQueueTicksToRaise = 4;
constexpr uint64_t kRaiseMargin = 3;
constexpr uint64_t kMaxRefreshes = 20;
constexpr auto kRefreshGap = std::chrono::seconds(11);

uint32_t chosen_fps(std::optional<uint32_t> custom) {
  const uint32_t c = custom.value_or(kDefaultFps);
  return c < 5 || c > 120 ? kDefaultFps : c;
}

}  // namespace

FpsOutcome decide_fps(const FpsInput& in) {
  FpsOutcome out;
  const size_t n = in.displays.size();
  out.counters.reserve(n);
  const uint64_t ms = std::max<uint64_t>(in.elapsed_ms, 1);
  size_t q_max = 0;
  for (const auto& d : in.displays) {
    DisplayCounters c = d.counters;
    c.zero_rate_ticks = d.frames * 1000 / ms == 0 ? c.zero_rate_ticks + 1 : 0;
    out.counters.push_back(c);
    q_max = std::max(q_max, d.queue_len);
  }
  const uint32_t c = chosen_fps(in.custom_fps);

  // The slowest display that still shows something; one without a decode rate yet
  // leaves the rate as it is.
  std::optional<uint32_t> slowest;
  bool rate_missing = false;
  for (size_t i = 0; i < n; ++i) {
    if (out.counters[i].zero_rate_ticks > kSlowestZeroTicks) continue;
    const auto d = in.displays[i].decode_fps;
    if (!d) {
      rate_missing = true;
      break;
    }
    slowest = std::min(slowest.value_or(std::numeric_limits<uint32_t>::max()), *d);
  }
  if (!slowest || rate_missing) return out;
  const uint64_t v = *slowest;
  const uint64_t t = std::min<uint64_t>(in.direct ? v * 9 / 10 : v * 4 / 5, c);
  const uint64_t r = in.requested_fps.value_or(c);
  const bool raise_verdict = t >= r + kRaiseMargin;

  // The rate rises only when every display taking part agrees; one that holds
  // (a queue of two, or fewer small-queue ticks) keeps it where it is.
  bool lower = false;
  bool raise = false;
  bool hold = false;
  for (size_t i = 0; i < n; ++i) {
    auto& cnt = out.counters[i];
    const auto d = in.displays[i].decode_fps;
    if (!d || cnt.zero_rate_ticks > kDecisionZeroTicks) continue;
    const size_t q = in.displays[i].queue_len;
    if ((q >= 2 && r > t) || q > std::max<uint64_t>(*d / 2, 1)) {
      cnt.small_queue_ticks = 0;
      lower = true;
    } else if (q >= 2) {
      cnt.small_queue_ticks = 0;
      hold = true;
    } else if (++cnt.small_queue_ticks >= kSmallQueueTicksToRaise && raise_verdict) {
      raise = true;
    } else {
      hold = true;
    }
  }
  raise = raise && !hold;

  std::optional<uint64_t> f;
  if (lower) {
    f = t < q_max ? t / 2 : t;
  } else if (raise || !in.requested_fps) {
    f = t;
  }
  if (f) {
    const auto fps = static_cast<uint32_t>(std::max<uint64_t>(*f, 1));
    if (in.requested_fps != fps) out.new_fps = fps;
  }

  const uint64_t h = std::min<uint64_t>(FrameQueue::kCapacity / 2, v);
  for (size_t i = 0; i < n; ++i) {
    auto& cnt = out.counters[i];
    if (cnt.refresh_count >= kMaxRefreshes || in.displays[i].queue_len <= h) continue;
    if (cnt.refresh_count > 0 &&
        (!cnt.last_refresh || std::chrono::duration_cast<std::chrono::seconds>(in.now - *cnt.last_refresh) <
                                  kRefreshGap)) {
      continue;
    }
    out.refresh.push_back(in.displays[i].display);
    ++cnt.refresh_count;
    cnt.last_refresh = in.now;
  }
  return out;
}

void run_fps_control(DecoderEntries& entries, uint64_t elapsed_ms, bool direct, SessionConfigCell& config,
                     std::chrono::steady_clock::time_point now,
                     const std::function<void(message::Message)>& send_fps,
                     const std::function<void(message::Message)>& send_refresh) {
  FpsInput in;
  in.elapsed_ms = elapsed_ms;
  in.direct = direct;
  in.now = now;
  in.displays.reserve(entries.size());
  for (auto& [display, e] : entries) {
    in.displays.push_back(DisplaySnapshot{
        .display = display,
        .queue_len = e.queue->size(),
        .decode_fps = e.decode_fps->get(),
        .frames = e.frame_count->exchange(0),
        .counters = {e.zero_rate_ticks, e.small_queue_ticks, e.refresh_count, e.last_refresh},
    });
  }
  auto [custom_slot, requested] = config.read([](const SessionConfig& c) { return std::pair(c.custom_fps, c.requested_fps); });
  if (custom_slot) {
    std::lock_guard lock(custom_slot->first);
    in.custom_fps = custom_slot->second;
  }
  in.requested_fps = requested;

  const FpsOutcome out = decide_fps(in);
  size_t i = 0;
  for (auto& [display, e] : entries) {
    const auto& c = out.counters[i++];
    e.zero_rate_ticks = c.zero_rate_ticks;
    e.small_queue_ticks = c.small_queue_ticks;
    e.refresh_count = c.refresh_count;
    e.last_refresh = c.last_refresh;
  }
  if (out.new_fps) {
    message::Message msg;
    msg.mut_misc().mut_option().custom_fps = static_cast<int32_t>(*out.new_fps);
    send_fps(std::move(msg));
    WLOG_INFO("Set fps to {}", *out.new_fps);
    config.write([&](SessionConfig& c) {
      c.requested_fps = out.new_fps;
      return 0;
    });
  }
  for (int64_t display : out.refresh) {
    message::Message msg;
    msg.mut_misc().set_refresh_video(true);
    send_refresh(std::move(msg));
    WLOG_INFO("Refresh display {} to reduce delay", display);
  }
}

}  // namespace client::io_loop
