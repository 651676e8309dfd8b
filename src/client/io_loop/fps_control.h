#pragma once

// Once a second the session loop derives the frame rate it asks of the peer from
// what its decoders manage: lowered at once when frames pile up, raised only after
// the queues have stayed nearly empty for a while, and a fresh picture asked for
// when a queue stays long.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "client/media/decoder_entry.h"
#include "client/session/session_config.h"
#include "message.wyq.h"

namespace client::io_loop {

// The loop's own counters of one display.
struct DisplayCounters {
  uint64_t zero_rate_ticks = 0;
  uint64_t small_queue_ticks = 0;
  uint64_t refresh_count = 0;
  std::optional<std::chrono::steady_clock::time_point> last_refresh{};
  bool operator==(const DisplayCounters&) const = default;
};

// One display as the statistics tick sees it.
struct DisplaySnapshot {
  int64_t display = 0;
  size_t queue_len = 0;
  std::optional<uint32_t> decode_fps;  // what the decoder thread manages; unknown at first
  uint64_t frames = 0;                 // decoded since the last tick
  DisplayCounters counters;
};

struct FpsInput {
  std::vector<DisplaySnapshot> displays;
  uint64_t elapsed_ms = 1000;
  bool direct = false;
  std::optional<uint32_t> custom_fps;     // the session's chosen rate
  std::optional<uint32_t> requested_fps;  // what was last asked of the peer
  std::chrono::steady_clock::time_point now;
};

struct FpsOutcome {
  std::vector<DisplayCounters> counters;  // in the order of the input's displays
  std::optional<uint32_t> new_fps;        // to ask of the peer
  std::vector<int64_t> refresh;           // displays to ask a fresh picture for
};

inline constexpr uint32_t kDefaultFps = 30;

FpsOutcome decide_fps(const FpsInput& in);

// The statistics tick on the loop's decoder entries: reads and resets their
// counters, stores the requested rate and sends the two kinds of message.
void run_fps_control(DecoderEntries& entries, uint64_t elapsed_ms, bool direct, SessionConfigCell& config,
                     std::chrono::steady_clock::time_point now,
                     const std::function<void(message::Message)>& send_fps,
                     const std::function<void(message::Message)>& send_refresh);

}  // namespace client::io_loop
