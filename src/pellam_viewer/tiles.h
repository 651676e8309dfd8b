#pragma once

// The remote picture as the viewer page receives it: rectangles of RGBA pixels, the
// whole picture after a change of geometry and only the changed 64 × 64 cells after
// that, the changed cells side by side in one rectangle.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

namespace pellam_viewer {

inline constexpr uint32_t kTileSize = 64;
// The six 16-bit values in front of a tile's pixels.
inline constexpr size_t kTileHeader = 12;

// One tile of a BGRA frame: x, y, w, h, full width and height as little-endian
// 16-bit values, then w × h pixels as red, green, blue, 255. Every source row must
// lie inside `len` bytes.
std::vector<uint8_t> encode_tile(const uint8_t* frame, size_t len, size_t stride, uint32_t x, uint32_t y, uint32_t w,
                                 uint32_t h, uint32_t full_width, uint32_t full_height);

// A tile message read back: its place, its size and its RGBA rows.
struct TileView {
  uint32_t x = 0, y = 0, w = 0, h = 0, full_width = 0, full_height = 0;
  std::span<const uint8_t> pixels;
};
// False when the bytes are no whole tile message.
bool decode_tile(std::span<const uint8_t> message, TileView& out);

// False when the tile was dropped on its way to the page. The bytes last only for
// the call: the next tile is written over them. `more` tells that another tile of
// the same frame follows at once.
using TileSink = std::function<bool(std::span<const uint8_t>, bool more)>;
using FrameEventSink = std::function<void(const nlohmann::json&)>;

// The last frame shown, so that the next one sends only what changed. Frames come
// from the decoder thread; the lock keeps one frame's tiles together.
class FrameTiler {
 public:
  // A BGRA frame whose rows are `bytes.size() / height` long. Returns the cells sent;
  // a frame whose rows are shorter than width × 4 sends nothing. After a dropped
  // tile the next frame is sent whole, so the page's picture heals.
  size_t show_frame(std::span<const uint8_t> bytes, uint32_t width, uint32_t height, const FrameEventSink& on_event,
                    const TileSink& on_tile);
  // The last frame whole again, its geometry first: for a page that came after the
  // picture (a still screen sends no next frame). Nothing before the first frame.
  size_t show_again(const FrameEventSink& on_event, const TileSink& on_tile);

 private:
  std::mutex mu_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  bool dropped_ = false;
  std::vector<uint8_t> last_;
  // Tiles go out one behind, so the sink learns which is a frame's last; the two
  // buffers take turns.
  class Pending {
   public:
    explicit Pending(const TileSink& sink, std::vector<uint8_t>& a, std::vector<uint8_t>& b)
        : sink_(sink), next_(&a), held_(&b) {}
    std::vector<uint8_t>& next() { return *next_; }
    // The tile written into next() is ready; false when the one before it was dropped.
    bool push();
    // The frame's last tile; false when it was dropped.
    bool end();

   private:
    const TileSink& sink_;
    std::vector<uint8_t>* next_;
    std::vector<uint8_t>* held_;
    bool holding_ = false;
  };
  std::vector<uint8_t> tile_, held_;
};

}  // namespace pellam_viewer
