#pragma once

// One screen-cast stream turned into pictures: a GStreamer pipeline that reads the
// stream from PipeWire, converts it to packed 32-bit pixels and hands samples to
// an application sink, and the pull of one picture at a time (cropped when the
// compositor marks a crop, nothing new when unchanged).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "wyq_common/error.h"

struct _GstElement;
struct _GstSample;
struct _GstBuffer;

namespace kestrel::wayland::pipewire {

// The error of a pull. Its display form is the text.
struct GStreamerError {
  std::string text;
  bool operator==(const GStreamerError&) const = default;
};
const std::string& to_string(const GStreamerError& error);
// GStreamerError("text")
std::string debug_string(const GStreamerError& error);

// Whether a session-server process of this program runs (the portal module's
// process scan); pipelines then wait for the playing state.
bool server_running();

// Initialises GStreamer once per process.
wyq_common::Result<void> ensure_gstreamer();

// A new element of the factory, or the staged "gst-plugin" error.
wyq_common::Result<_GstElement*> make_element(const char* factory);

// Sides larger than this are refused: no monitor has them, and the byte counts of
// such a picture would overflow.
inline constexpr size_t kMaxPictureSide = 16384;

enum class PixelOrder : uint8_t { BGRx, RGBx };

// A picture borrowed from the stream until its next pull or its end.
struct Pixels {
  PixelOrder order = PixelOrder::BGRx;
  size_t width = 0, height = 0;
  std::span<const uint8_t> data;
};
struct NothingNew {};
using Pull = std::variant<Pixels, NothingNew>;
using PullResult = std::expected<Pull, GStreamerError>;

// The accepted picture of a stream and what the unchanged test compares with.
// Kept apart from the pipeline so that any sample can be fed through it.
class SampleHold {
 public:
  SampleHold();
  ~SampleHold();
  SampleHold(const SampleHold&) = delete;
  SampleHold& operator=(const SampleHold&) = delete;

  // Reads one sample (not taken over). A sample whose size, crop or byte count
  // does not fit is dropped unread and the previous picture, if any, returned.
  PullResult accept(_GstSample* sample);
  // Releases the held picture.
  void reset();

 private:
  PullResult held() const;

  _GstBuffer* buffer_ = nullptr;  // mapped while held
  struct Map;
  std::unique_ptr<Map> map_;
  std::vector<uint8_t> crop_;
  std::vector<uint8_t> saved_;
  PixelOrder order_ = PixelOrder::BGRx;
  size_t width_ = 0, height_ = 0;
  bool cropped_ = false;
};

// What a pipeline reads: the stream's node id and a PipeWire descriptor, which the
// creation takes over and closes whatever its outcome.
struct StreamSource {
  uint64_t path = 0;
  int fd = -1;
};

class PipeWireStream {
 public:
  // Builds the pipeline and starts it playing. GStreamer must be initialised.
  static wyq_common::Result<std::unique_ptr<PipeWireStream>> create(StreamSource source);
  ~PipeWireStream();  // stops the pipeline
  PipeWireStream(const PipeWireStream&) = delete;
  PipeWireStream& operator=(const PipeWireStream&) = delete;

  // Waits at most `timeout_ms` for a sample; a wait too long for GStreamer's
  // nanosecond clock has no limit.
  PullResult capture(uint64_t timeout_ms);

  // The size in the caps of the next sample, for learning a stream's real size;
  // the sample itself is not kept. Sizes out of range are refused.
  wyq_common::Result<std::pair<uint64_t, uint64_t>> read_resolution(uint64_t timeout_ms);

  // Nanoseconds for the sink's wait, or GStreamer's "no limit" on overflow.
  static uint64_t pull_wait_ns(uint64_t timeout_ms);

 private:
  PipeWireStream(_GstElement* pipeline, _GstElement* sink);
  _GstElement* pipeline_;
  _GstElement* sink_;
  SampleHold hold_;
};

}  // namespace kestrel::wayland::pipewire
