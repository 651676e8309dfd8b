#pragma once

// The capturer of one screen-cast stream: a PipeWireStream whose pictures become
// BGRA or RGBA frames.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "kestrel/capture/capturer.h"
#include "kestrel/wayland/pipewire_stream.h"

namespace kestrel::wayland::pipewire {

// A pull as a frame: BGRx pixels are BGRA, RGBx pixels RGBA, nothing new is the
// would-block error, and a failure goes through the Wayland error mapper. `stride`
// receives the frame's one stride and must outlive the frame.
common::IoResult<common::Frame> frame_from_pull(const PullResult& pull, size_t& stride);

// Whole milliseconds of a capture time-out; a negative one does not wait.
uint64_t timeout_ms(std::chrono::nanoseconds timeout);

class PipeWireCapturer final : public common::Capturer {
 public:
  // `connection` is kept for as long as the capturer lives: the stream ends with it.
  PipeWireCapturer(std::unique_ptr<PipeWireStream> stream, common::PipeWireDisplay display,
                   std::shared_ptr<const void> connection);
  common::IoResult<common::Frame> frame(std::chrono::nanoseconds timeout) override;
  const common::PipeWireDisplay& display() const { return display_; }

 private:
  std::unique_ptr<PipeWireStream> stream_;
  common::PipeWireDisplay display_;
  std::shared_ptr<const void> connection_;
  size_t stride_ = 0;
};

// What a capturer of a display reads: its own descriptor of the session's PipeWire
// remote (the capturer closes it) and the session connection that keeps the
// streams alive.
struct StreamHandles {
  int fd = -1;
  std::shared_ptr<const void> connection;
};
using StreamHandleSource = std::function<wyq_common::Result<StreamHandles>(const common::PipeWireDisplay&)>;

// A capturer of the display over a new pipeline; failures through the error mapper.
common::IoResult<std::unique_ptr<common::Capturer>> create_pipewire_capturer(common::PipeWireDisplay display,
                                                                            StreamHandles handles);

// Makes `Capturer::create` build PipeWire capturers for stream displays, with the
// handles `source` gives for each.
void install_pipewire_capturer(StreamHandleSource source);

}  // namespace kestrel::wayland::pipewire
