#pragma once

// The session loop's record of one display's decoder: the slots it shares with the
// decoder thread, and the counters only the loop keeps for the frame-rate control.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "channel/slot.h"
#include "media/audio_player.h"
#include "message.wyq.h"

namespace client::io_loop {

// The encoded bytes a frame holds, for the queue's byte bound.
size_t frame_bytes(const message::VideoFrame& frame);

// The frames waiting for a display's decoder thread, bounded in frames and in bytes.
class FrameQueue {
 public:
  static constexpr size_t kCapacity = 120;
  // 120 frames of a busy 4K stream stay well below this.
  static constexpr size_t kMaxBytes = size_t{64} << 20;

  // Refuses the frame when the queue is full.
  bool push(message::VideoFrame frame) {
    const size_t n = frame_bytes(frame);
    std::unique_lock lock(mu_);
    if (frames_.size() >= kCapacity || (!frames_.empty() && bytes_ + n > kMaxBytes)) return false;
    bytes_ += n;
    frames_.push_back({std::move(frame), n});
    return true;
  }
  // Always takes the frame, dropping the oldest ones to make room (one frame is
  // kept whatever its size). Returns how many were dropped.
  size_t force_push(message::VideoFrame frame) {
    const size_t n = frame_bytes(frame);
    std::unique_lock lock(mu_);
    size_t evicted = 0;
    while (!frames_.empty() && (frames_.size() >= kCapacity || bytes_ + n > kMaxBytes)) {
      bytes_ -= frames_.front().bytes;
      frames_.pop_front();
      ++evicted;
    }
    bytes_ += n;
    frames_.push_back({std::move(frame), n});
    return evicted;
  }
  std::optional<message::VideoFrame> pop() {
    std::unique_lock lock(mu_);
    if (frames_.empty()) return std::nullopt;
    auto f = std::move(frames_.front());
    frames_.pop_front();
    bytes_ -= f.bytes;
    return std::move(f.frame);
  }
  size_t size() const {
    std::shared_lock lock(mu_);
    return frames_.size();
  }
  size_t bytes() const {
    std::shared_lock lock(mu_);
    return bytes_;
  }

 private:
  struct Held {
    message::VideoFrame frame;
    size_t bytes = 0;
  };
  mutable std::shared_mutex mu_;
  std::deque<Held> frames_;
  size_t bytes_ = 0;
};

struct DecoderEntry {
  DecoderEntry() = default;
  DecoderEntry(DecoderEntry&&) noexcept = default;
  DecoderEntry& operator=(DecoderEntry&& o) noexcept {
    if (this != &o) {
      discard_now();
      queue = std::move(o.queue);
      decode_fps = std::move(o.decode_fps);
      frame_count = std::move(o.frame_count);
      discard = std::move(o.discard);
      tx = std::move(o.tx);
      zero_rate_ticks = o.zero_rate_ticks;
      small_queue_ticks = o.small_queue_ticks;
      refresh_count = o.refresh_count;
      last_refresh = o.last_refresh;
    }
    return *this;
  }
  // A dropped entry tells its decoder thread to stop before the handles go.
  ~DecoderEntry() { discard_now(); }
  void discard_now() const {
    if (discard) discard->set(true);
  }

  // Shared with the decoder thread.
  std::shared_ptr<FrameQueue> queue = std::make_shared<FrameQueue>();
  std::shared_ptr<::channel::Slot<std::optional<uint32_t>>> decode_fps =
      std::make_shared<::channel::Slot<std::optional<uint32_t>>>();
  std::shared_ptr<::channel::Slot<uint64_t>> frame_count = std::make_shared<::channel::Slot<uint64_t>>();
  std::shared_ptr<::channel::Slot<bool>> discard = std::make_shared<::channel::Slot<bool>>();
  // The decoder thread's media queue (resets, recording); none until a thread runs.
  std::optional<media::MediaSender> tx;

  // The loop's own counters for the frame-rate control.
  uint64_t zero_rate_ticks = 0;
  uint64_t small_queue_ticks = 0;
  uint64_t refresh_count = 0;
  std::optional<std::chrono::steady_clock::time_point> last_refresh;
};

using DecoderEntries = std::map<int64_t, DecoderEntry>;

// Every decoder drops what it holds and waits for a fresh picture.
inline size_t frame_bytes(const message::VideoFrame& frame) {
  using Case = message::VideoFrame::UnionCase;
  const message::EncodedVideoFrames* list = nullptr;
  switch (frame.union_case()) {
    case Case::kVp9s: list = &frame.vp9s(); break;
    case Case::kVp8s: list = &frame.vp8s(); break;
    case Case::kAv1s: list = &frame.av1s(); break;
    case Case::kH264s: list = &frame.h264s(); break;
    case Case::kH265s: list = &frame.h265s(); break;
    default: return 0;
  }
  size_t n = 0;
  for (const auto& f : list->frames) n += f.data.size();
  return n;
}

inline void signal_all_entries(const DecoderEntries& entries) {
  for (const auto& [display, entry] : entries) entry.discard_now();
}

}  // namespace client::io_loop
