#pragma once

// The bare loops bench_glass runs beside the session, each as a process of its own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace glass_bare {

// Grabs `display` every 1/fps s for `seconds`, converts and encodes each picture as
// the session's encoder at `quality` with `threads` does (AV1 when `av1`, else VP9),
// and writes the packets to standard output, each after its length.
int run_encode(const char* display, int seconds, int fps, float quality, int threads, bool av1);
// Decodes the packets on standard input with `threads` and tiles each picture,
// until its end.
int run_decode(int threads, bool av1);
// The same, each picture's tiles sent through the binary channel to the viewer's
// tile painter in a window of its own on $DISPLAY (glass_page.cpp).
int run_draw(int threads, bool av1);

// One packet of run_encode's stream; false at its end.
bool read_packet(int fd, std::vector<uint8_t>& packet);

// A tile message as the viewer's page takes it: x, y, width, height and the
// picture's width and height (little-endian 16 bits each), then the RGBA rows.
inline constexpr size_t kTileHead = 12;
using TileSink = std::function<void(std::span<const uint8_t> tile)>;

// Decodes the packets and cuts each picture into the 64 x 64 tiles that changed
// since the last picture that was tiled.
class Tiler {
 public:
  Tiler(int threads, bool av1);
  ~Tiler();
  bool ok() const;
  // -1 when the packet does not decode, else the tiles handed to `sink`. Without a
  // sink the packet is only decoded, and the next tiled picture is cut against the
  // last tiled one.
  int feed(const std::vector<uint8_t>& packet, const TileSink& sink);
  // The last picture's size; 0 before the first.
  uint32_t width() const;
  uint32_t height() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace glass_bare
