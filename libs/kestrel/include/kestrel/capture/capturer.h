#pragma once

// The capture interface: one source (a display or a camera) with the single
// operation `frame`, and the picture record it hands back.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "kestrel/capture/display.h"

namespace kestrel::common {

// A captured picture. Data and strides are borrowed from the capturer and stay
// valid until its next `frame` call or until it is dropped.
struct Frame {
  std::span<const uint8_t> data;
  size_t width = 0;
  size_t height = 0;
  std::span<const size_t> stride;  // one per plane; capturers fill one
  PixelFormat pixel_format = PixelFormat::BGRA;
};

class Capturer {
 public:
  virtual ~Capturer() = default;
  Capturer() = default;
  Capturer(const Capturer&) = delete;
  Capturer& operator=(const Capturer&) = delete;

  // A capturer for the display; its connection reference passes to the capturer.
  static IoResult<std::unique_ptr<Capturer>> create(Display display);

  // The next picture, or the would-block error when nothing changed (or, for a
  // stream, nothing came within the time-out, which screen kinds ignore).
  virtual IoResult<Frame> frame(std::chrono::nanoseconds timeout) = 0;

  // Whether `wait_for_change` can tell when the source changes; otherwise the
  // caller polls `frame` at its own pace.
  virtual bool waits_for_change() const { return false; }
  // Returns once the source reports a change that `frame` would pick up, or after
  // `timeout`; true on a change.
  virtual bool wait_for_change(std::chrono::nanoseconds /*timeout*/) { return false; }

  // Pays ahead what the first pictures cost beyond later ones (the pages of a fresh
  // shared segment) and keeps nothing: the next `frame` is a picture still.
  virtual void warm_up() {}
};

// Would-block when `data` equals `saved`; otherwise `saved` becomes a copy of it.
IoResult<void> check_frame_changed(std::vector<uint8_t>& saved, std::span<const uint8_t> data);

// The PipeWire kind of creation, installed by the Wayland capture; until then a
// stream display has no capturer. Process-wide, as the enumeration's branch is.
using WaylandCapturerFactory = std::function<IoResult<std::unique_ptr<Capturer>>(PipeWireDisplay)>;
void set_wayland_capturer_factory(WaylandCapturerFactory factory);

}  // namespace kestrel::common
