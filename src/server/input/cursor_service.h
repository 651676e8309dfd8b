#pragma once

// The "mouse_cursor" and "mouse_pos" services: the local pointer's shape (sent in
// full once per peer, then by id) and its position (not echoed to the peer whose
// own input moved it a moment ago). Both tick every 33 ms while someone listens.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/core/service.h"
#include "server/core/service_thread.h"
#include "wyq_common/error.h"

namespace server::input_service {

// The server's input record (input_state.h), which holds the message cache.
struct InputState;

inline constexpr std::chrono::milliseconds kCursorInterval{33};
inline constexpr std::chrono::seconds kFailedTickPause{1};
inline constexpr size_t kShapeCacheLimit = 4096;
inline constexpr uint64_t kCursorCacheBytesLimit = 33554432;
// A peer's own pointer moves are not sent back to it for this long.
inline constexpr int64_t kOwnMoveQuietMs = 299;

// One cursor picture as the X server gives it: ARGB words, one per pixel.
struct CursorImage {
  uint64_t serial = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t xhot = 0;
  uint16_t yhot = 0;
  std::vector<uint64_t> pixels;  // width * height, rows top to bottom
};

// Reads the current cursor; X11 (XFixes) in the server, a script in tests.
class CursorReader {
 public:
  virtual ~CursorReader() = default;
  // None without a display or without an image.
  virtual std::optional<CursorImage> current() = 0;
};
// Opens the default X display on first use and keeps it (or its failure) for
// the life of the reader; the reader belongs to one thread.
std::unique_ptr<CursorReader> new_x11_cursor_reader();

// RGBA bytes of the image; a pixel with alpha 0 is four zero bytes.
std::vector<uint8_t> cursor_rgba(const CursorImage& image);

// The server's cache of cursor messages by id.
SharedMessage cached_cursor_message(InputState& input, uint64_t id);
// The message to use for this shape: the cached one when its id is known (the
// argument is dropped), else the argument, now cached. Other members pass through.
SharedMessage cache_cursor_message(InputState& input, SharedMessage message);
// Sum of the compressed pixel bytes the cache holds.
uint64_t cursor_cache_bytes(InputState& input);
void clear_cursor_message_cache(InputState& input);

// Hashes serials with a seed chosen when the state is made.
struct SeededSerialHash {
  uint64_t seed;
  size_t operator()(uint64_t serial) const;
};

struct CursorServiceState {
  InputState& input;  // the server's, whose message cache the shapes go into
  uint64_t last_serial = 0;
  SharedMessage last_message = std::make_shared<const message::Message>();
  std::unordered_map<uint64_t, SharedMessage, SeededSerialHash> shape_cache{0, SeededSerialHash{random_seed()}};

  static uint64_t random_seed();
  // Back to a fresh state; the server's message cache is emptied too.
  void reset();
};

// One tick of "mouse_cursor".
wyq_common::Result<void> run_cursor_service(TrackedServiceState& state, CursorServiceState& cursor,
                                            CursorReader& reader);

// Wall-clock milliseconds since the epoch (0 before it); tests drive their own.
using WallClockMs = std::function<int64_t()>;
int64_t wall_clock_ms();

inline constexpr std::pair<int32_t, int32_t> kNoPosition{INT32_MIN, INT32_MIN};

// One tick of "mouse_pos".
void run_pos_service(InputState& input, ConnServiceState& state, std::pair<int32_t, int32_t>& last_position,
                     const WallClockMs& now_ms = wall_clock_ms);

// The two services with their threads started. `on_reset` is called with `true`
// when "mouse_cursor" loses its last subscriber, so that keys a departed peer left
// held are released; empty: nothing.
// Both keep the server's `input` for their threads.
std::unique_ptr<Service> start_cursor_service(std::shared_ptr<InputState> input,
                                              std::function<std::unique_ptr<CursorReader>()> make_reader = {},
                                              ThreadClock& clock = steady_thread_clock(),
                                              std::function<void(bool)> on_reset = {});
std::unique_ptr<Service> start_pos_service(std::shared_ptr<InputState> input,
                                           ThreadClock& clock = steady_thread_clock(),
                                           WallClockMs now_ms = wall_clock_ms);

}  // namespace server::input_service
