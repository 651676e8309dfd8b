#pragma once

// Which parts of a source's picture the decoder may hold only as the stream's lossy
// approximation, and when each is due for a heal. The picture is cut into square
// tiles; a tile that changed is dirty until a heal covers it, and due once it has
// stood still for its hold: half a second, or, for a tile whose last changes came
// less than 15 s apart, twice the time between its last two (at most 30 s). So a
// region that stood still is healed while others change, and a clock ticking each
// second or a blinking cursor is left alone while it goes on (healed once it
// stops). A pure record: the loop gives it the pictures and the time.
//
// It also keeps the tiles a new picture brings to the stream (those that changed
// with it and those of pictures the encoder put out nothing for), which an encoder
// that can leave the rest of the picture alone codes alone.
//
// Owned by one video loop run, on its thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrel/codec/codec.h"
#include "kestrel/codec/encode_input.h"

namespace server::video_service {

class HealRegions {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr uint32_t kTile = 32;
  static constexpr std::chrono::milliseconds kHold{500};
  static constexpr std::chrono::seconds kRecurring{15};
  static constexpr std::chrono::seconds kLongestHold{30};
  static constexpr int kBatchPercent = 60;  // of its hold, a tile stood for to go with a heal due

  explicit HealRegions(const kestrel::common::codec::EncodeInputFormat& layout);

  // A new picture in the encoder's input layout: the tiles that differ from the
  // last one (all of them for the first) change at `now`. Returns the tiles the
  // stream is to bring with it (`changes`).
  const kestrel::common::codec::HealRegion& note_picture(Clock::time_point now, std::span<const uint8_t> picture);
  // The encoder put out a frame of the picture (true) or nothing (false): its
  // changes then come with the next picture too.
  void note_delivery(bool delivered);
  const kestrel::common::codec::HealRegion& changes() const { return changes_; }

  // The dirty tiles due at `now` (an empty region when none), with those that have
  // stood for most of their hold: the parts of one change (a window dragged
  // across tiles leaves each at its own time) go in one heal frame.
  kestrel::common::codec::HealRegion due(Clock::time_point now) const;
  bool any_due(Clock::time_point now) const;
  // Every dirty tile, due or not.
  kestrel::common::codec::HealRegion dirty() const;
  // The tiles of `region` reached the decoder healed.
  void healed(const kestrel::common::codec::HealRegion& region);
  // Nothing is dirty any more: a picture every tile of which is exact was sent.
  bool all_healed() const;

 private:
  struct Tile {
    std::optional<Clock::time_point> changed_at;
    std::optional<Clock::duration> last_gap;  // between its last two changes
    Clock::duration hold = kHold;
    bool dirty = false;
  };
  void change(Tile& tile, Clock::time_point now);
  kestrel::common::codec::HealRegion empty_region() const;
  // Compares the picture with the kept one tile by tile and keeps what changed.
  void compare(std::span<const uint8_t> picture, std::vector<uint8_t>& changed);

  kestrel::common::codec::EncodeInputFormat layout_;
  uint32_t cols_ = 0, rows_ = 0;
  std::vector<Tile> tiles_;
  std::vector<uint8_t> kept_;  // the last picture; empty before the first
  kestrel::common::codec::HealRegion changes_;
  std::vector<uint8_t> undelivered_;
};

}  // namespace server::video_service
