#pragma once

// Placement of screen-cast streams on the compositor's monitors: many portals
// report no stream positions, yet the peer lays displays out by them and the
// virtual pointer maps through them. Reuses a stored assignment while monitors
// and restore token stay the same, else matches by size and tells equal sizes
// apart by moving the pointer into each candidate monitor.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "kestrel/capture/display.h"
#include "kestrel/wayland/display.h"
#include "kestrel/wayland/pipewire_stream.h"
#include "kestrel/wayland/screencast_session.h"
#include "wyq_common/error.h"

namespace kestrel::wayland::pipewire {

// The local pointer, moved by a thread of its own.
class PointerMover {
 public:
  virtual ~PointerMover() = default;
  // Hands the position to the mover; false once the mover is gone.
  virtual bool queue(int32_t x, int32_t y) = 0;
  virtual std::pair<int32_t, int32_t> position() = 0;
};

struct PlacementClock {
  std::function<std::chrono::steady_clock::time_point()> now;  // steady_clock when empty
  std::function<void(std::chrono::milliseconds)> sleep;        // this thread sleeps when empty
};

inline constexpr std::chrono::milliseconds kPointerMoveLimit{150};

// Moves the pointer and polls until it arrives, at most kPointerMoveLimit.
void move_pointer_and_wait(PointerMover& mover, int32_t x, int32_t y, const PlacementClock& clock = {});

// Pictures of one stream of the cursor-embedding session.
class PicturePuller {
 public:
  virtual ~PicturePuller() = default;
  virtual PullResult pull(uint64_t timeout_ms) = 0;
};

// What placement reaches outside; an empty member takes the real one.
struct PlacementHooks {
  std::function<bool()> server_running;
  std::function<std::shared_ptr<const display::WaylandDisplayList>()> outputs;
  std::function<wyq_common::Result<uint32_t>()> cursor_modes;
  std::function<wyq_common::Result<ScreenCastSession>()> open_cursor_session;
  std::function<wyq_common::Result<std::unique_ptr<PicturePuller>>(const ScreenCastSession&, size_t stream)>
      open_puller;
  PlacementClock clock;
};

// Places, corrects and orders the streams of the cached session and `displays`
// (kept parallel), marking the first one primary. Holds the session slot's lock
// throughout.
wyq_common::Result<void> fix_multi_stream_positions(PointerMover& mover, std::vector<common::Display>& displays,
                                                    const PlacementHooks& hooks = {});

}  // namespace kestrel::wayland::pipewire
