#include "kestrel/camera/camera.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "channel/slot.h"

namespace kestrel::common::camera {

namespace {

using wyq_common::IoError;
using wyq_common::IoErrorKind;

using CameraInfos = std::vector<message::DisplayInfo>;
using CameraList = channel::Slot<CameraInfos>;

CameraList& camera_list() {
  static CameraList list;
  return list;
}

channel::Slot<std::shared_ptr<CameraBackend>>& backend_slot() {
  static channel::Slot<std::shared_ptr<CameraBackend>> slot;
  return slot;
}

std::shared_ptr<CameraBackend> backend() {
  if (auto b = backend_slot().get()) return b;
  return v4l2_backend();
}

std::unexpected<IoError> io_error(std::string text) {
  return std::unexpected(IoError{IoErrorKind::Other, std::move(text)});
}

class CameraCapturer final : public Capturer {
 public:
  explicit CameraCapturer(std::unique_ptr<CameraDevice> camera) : camera_(std::move(camera)) {}

  // The time-out does not apply: the device paces the frames.
  IoResult<Frame> frame(std::chrono::nanoseconds) override {
    if (!camera_->stream_open()) {
      if (auto r = camera_->open_stream(); !r)
        return io_error(fmt::format("Camera open stream error: {}", r.error().message));
    }
    auto raw = camera_->next_frame();
    if (!raw) return io_error(fmt::format("Camera frame error: {}", raw.error().message));
    // Decoded straight into the picture buffer: the decoder is ours, so the
    // separate decoded copy of a camera library is not needed.
    if (auto r = decode_to_rgba(*raw, picture_); !r)
      return io_error(fmt::format("Camera frame decode error: {}", r.error().message));
    const size_t width = raw->width, height = raw->height;
    if (picture_.size() < width * 4 * height)
      return io_error(fmt::format("Camera frame decode error: buffer of {} bytes is smaller than {}x4x{}",
                                  picture_.size(), width, height));
    if (auto changed = check_frame_changed(saved_, picture_); !changed) return std::unexpected(changed.error());
    stride_[0] = picture_.size() / height;
    return Frame{picture_, width, height, stride_, PixelFormat::RGBA};
  }

 private:
  std::unique_ptr<CameraDevice> camera_;
  std::vector<uint8_t> picture_;
  std::vector<uint8_t> saved_;
  size_t stride_[1] = {0};
};

}  // namespace

wyq_common::Result<std::vector<message::DisplayInfo>> camera_displays() {
  auto lib = backend();
  auto cameras = lib->query_cameras();
  if (!cameras) return wyq_common::make_error(fmt::format("Query cameras error: {}", cameras.error().message));
  return camera_list().with([&](CameraInfos& infos) -> wyq_common::Result<CameraInfos> {
    infos.clear();
    if (cameras->empty()) return wyq_common::make_error("No camera found");
    // Only the first camera is offered.
    auto camera = lib->open_camera(0);
    if (!camera) return std::unexpected(camera.error());
    auto resolution = (*camera)->resolution();
    camera->reset();
    if (!resolution) return std::unexpected(resolution.error());
    message::DisplayInfo info;
    info.name = cameras->front();
    info.x = 0;
    info.y = 0;
    info.width = resolution->width;
    info.height = resolution->height;
    info.online = true;
    info.cursor_embedded = false;
    info.original_resolution.mut() = *resolution;
    info.scale = 1.0;
    infos.push_back(std::move(info));
    return infos;
  });
}

std::vector<message::DisplayInfo> camera_infos() { return camera_list().get(); }

wyq_common::Result<message::Resolution> camera_resolution(size_t index) {
  auto camera = backend()->open_camera(index);
  if (!camera) return std::unexpected(camera.error());
  return (*camera)->resolution();
}

void set_camera_backend(std::shared_ptr<CameraBackend> lib) { backend_slot().set(std::move(lib)); }

IoResult<std::unique_ptr<Capturer>> create_camera_capturer(size_t index) {
  auto camera = backend()->open_camera(index);
  if (!camera) return io_error(camera.error().message);
  return std::make_unique<CameraCapturer>(std::move(*camera));
}

}  // namespace kestrel::common::camera
