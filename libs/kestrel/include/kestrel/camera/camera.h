#pragma once

// The cameras of the controlled computer, offered to peers as displays, and the
// camera kind of capturer.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrel/capture/capturer.h"
#include "message.wyq.h"
#include "wyq_common/error.h"

namespace kestrel::common::camera {

// Rebuilds the process-wide camera list and returns it; "No camera found" when
// there is none.
wyq_common::Result<std::vector<message::DisplayInfo>> camera_displays();
// A copy of the list as the last rebuild left it.
std::vector<message::DisplayInfo> camera_infos();
// The current resolution of camera `index`; an error when it cannot be opened.
wyq_common::Result<message::Resolution> camera_resolution(size_t index);

// Where the video devices are looked for ("/dev" by default); tests point it elsewhere.
void set_device_dir(std::string dir);

// The source formats a camera may deliver.
enum class CameraFormat : uint8_t { MJPEG, YUYV, NV12, Grey, RGB24 };
std::string_view camera_format_name(CameraFormat format);

// One picture as the camera delivered it. `bytes` are borrowed from the device
// and stay valid until its next `next_frame` or `close_stream`. `stride` is the
// byte length of a row of the first plane (0: rows are packed); MJPEG has none.
struct RawFrame {
  CameraFormat format = CameraFormat::YUYV;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;
  std::span<const uint8_t> bytes;
};

// An opened camera. The stream starts on `open_stream`; destruction closes all.
class CameraDevice {
 public:
  virtual ~CameraDevice() = default;
  CameraDevice() = default;
  CameraDevice(const CameraDevice&) = delete;
  CameraDevice& operator=(const CameraDevice&) = delete;

  // The resolution the camera is set to now.
  virtual wyq_common::Result<message::Resolution> resolution() = 0;
  virtual bool stream_open() const = 0;
  virtual wyq_common::Result<void> open_stream() = 0;
  // The next picture of the open stream.
  virtual wyq_common::Result<RawFrame> next_frame() = 0;
  virtual void close_stream() = 0;
};

// The camera library: the devices present, in order, and opening one of them.
class CameraBackend {
 public:
  virtual ~CameraBackend() = default;
  // The human-readable names of the cameras present.
  virtual wyq_common::Result<std::vector<std::string>> query_cameras() = 0;
  virtual wyq_common::Result<std::unique_ptr<CameraDevice>> open_camera(size_t index) = 0;
};

// The V4L2 library over the video nodes of the device directory.
std::shared_ptr<CameraBackend> v4l2_backend();
// Installs the library used from now on; nullptr restores V4L2.
void set_camera_backend(std::shared_ptr<CameraBackend> backend);

// Decodes `frame` into packed RGBA (width × 4 bytes a row) in `rgba`, which is
// resized to fit and keeps its capacity. Refuses sizes of 0 or above the decode
// cap, short buffers and corrupt pictures with an error text.
wyq_common::Result<void> decode_to_rgba(const RawFrame& frame, std::vector<uint8_t>& rgba);

// A capturer for camera `index`; its stream opens on the first `frame`.
IoResult<std::unique_ptr<Capturer>> create_camera_capturer(size_t index);

}  // namespace kestrel::common::camera
