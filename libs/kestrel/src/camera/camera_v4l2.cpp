// The camera library over V4L2: video nodes of the device directory, a stream of
// memory-mapped buffers, and the formats the decoder knows.

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "channel/slot.h"
#include "kestrel/camera/camera.h"
#include "platform/fd.h"

namespace kestrel::common::camera {

namespace {

namespace fs = std::filesystem;
using wyq_common::make_error;
using wyq_common::Result;

channel::Slot<std::string>& device_dir_slot() {
  static channel::Slot<std::string> dir{"/dev"};
  return dir;
}

std::string device_dir() { return device_dir_slot().get(); }

struct Node {
  std::string path;
  std::string name;
};

int xioctl(int fd, unsigned long request, void* arg) {
  int r;
  do {
    r = ::ioctl(fd, request, arg);
  } while (r < 0 && errno == EINTR);
  return r;
}

std::string errno_text(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// Non-blocking so that a device busy elsewhere, or a stray FIFO, cannot stall the
// listing, and so that a frame is awaited with poll and a time limit.
platform::UniqueFd open_device(const std::string& path) {
  return platform::UniqueFd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
}

// The number N of a "videoN" node, or none for any other name.
std::optional<unsigned> video_node_number(std::string_view name) {
  constexpr std::string_view kPrefix = "video";
  if (!name.starts_with(kPrefix) || name.size() == kPrefix.size()) return std::nullopt;
  unsigned n = 0;
  const char* first = name.data() + kPrefix.size();
  const char* last = name.data() + name.size();
  auto [end, ec] = std::from_chars(first, last, n);
  if (ec != std::errc() || end != last) return std::nullopt;
  return n;
}

// The capture devices in node order; other video nodes (encoders, metadata) are skipped.
Result<std::vector<Node>> capture_nodes() {
  const std::string dir = device_dir();
  std::vector<std::pair<unsigned, std::string>> nodes;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return make_error(fmt::format("cannot list {}: {}", dir, ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return make_error(fmt::format("cannot list {}: {}", dir, ec.message()));
    const std::string name = it->path().filename().string();
    if (auto n = video_node_number(name)) nodes.emplace_back(*n, it->path().string());
  }
  std::sort(nodes.begin(), nodes.end());

  std::vector<Node> cameras;
  for (const auto& [n, path] : nodes) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    platform::UniqueFd fd = open_device(path);
    if (!fd) continue;
    v4l2_capability cap{};
    if (xioctl(fd.get(), VIDIOC_QUERYCAP, &cap) != 0) continue;
    const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) continue;
    const auto* card = reinterpret_cast<const char*>(cap.card);
    cameras.push_back(Node{path, std::string(card, ::strnlen(card, sizeof(cap.card)))});
  }
  return cameras;
}

// Preferred first: MJPEG keeps the bus light at high resolutions.
constexpr std::array<std::pair<uint32_t, CameraFormat>, 5> kFormats{{
    {V4L2_PIX_FMT_MJPEG, CameraFormat::MJPEG},
    {V4L2_PIX_FMT_YUYV, CameraFormat::YUYV},
    {V4L2_PIX_FMT_NV12, CameraFormat::NV12},
    {V4L2_PIX_FMT_GREY, CameraFormat::Grey},
    {V4L2_PIX_FMT_RGB24, CameraFormat::RGB24},
}};

std::optional<CameraFormat> known_format(uint32_t fourcc) {
  for (const auto& [code, format] : kFormats)
    if (code == fourcc) return format;
  return std::nullopt;
}

constexpr uint32_t kBufferCount = 4;
// A camera that sends nothing for this long is treated as gone.
constexpr int kFrameWaitMs = 3000;
// Buffers the driver marks as damaged are skipped, a few at most.
constexpr int kDamagedFramesSkipped = 8;

class V4l2Device final : public CameraDevice {
 public:
  V4l2Device(std::string path, platform::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  ~V4l2Device() override { close_stream(); }

  Result<message::Resolution> resolution() override {
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd_.get(), VIDIOC_G_FMT, &format) != 0)
      return make_error(errno_text(fmt::format("Camera format error: {}", path_)));
    message::Resolution r;
    r.width = static_cast<int32_t>(std::min<uint32_t>(format.fmt.pix.width, INT32_MAX));
    r.height = static_cast<int32_t>(std::min<uint32_t>(format.fmt.pix.height, INT32_MAX));
    return r;
  }

  bool stream_open() const override { return streaming_; }

  Result<void> open_stream() override {
    if (streaming_) return {};
    auto r = start();
    if (!r) close_stream();
    return r;
  }

  Result<RawFrame> next_frame() override {
    if (!streaming_) return make_error("the stream is not open");
    if (auto r = requeue_held(); !r) return std::unexpected(r.error());
    for (int damaged = 0;;) {
      pollfd p{fd_.get(), POLLIN, 0};
      const int n = ::poll(&p, 1, kFrameWaitMs);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return make_error(errno_text("poll"));
      if (n == 0) return make_error(fmt::format("no frame within {} ms", kFrameWaitMs));
      if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return make_error("the device stopped streaming");
      v4l2_buffer buf{};
      buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buf.memory = V4L2_MEMORY_MMAP;
      if (xioctl(fd_.get(), VIDIOC_DQBUF, &buf) != 0) {
        if (errno == EAGAIN) continue;
        return make_error(errno_text("VIDIOC_DQBUF"));
      }
      if (buf.index >= buffers_.size()) return make_error(fmt::format("buffer index {} out of range", buf.index));
      held_ = buf.index;
      const auto& mapped = buffers_[buf.index];
      if ((buf.flags & V4L2_BUF_FLAG_ERROR) && ++damaged <= kDamagedFramesSkipped) {
        if (auto r = requeue_held(); !r) return std::unexpected(r.error());
        continue;
      }
      const size_t used = buf.bytesused != 0 ? buf.bytesused : mapped.length;
      if (used > mapped.length)
        return make_error(fmt::format("the driver reports {} bytes in a buffer of {}", used, mapped.length));
      RawFrame frame = frame_;
      frame.bytes = std::span<const uint8_t>(static_cast<const uint8_t*>(mapped.start), used);
      return frame;
    }
  }

  void close_stream() override {
    if (streaming_) {
      int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      xioctl(fd_.get(), VIDIOC_STREAMOFF, &type);
      streaming_ = false;
    }
    for (auto& b : buffers_) ::munmap(b.start, b.length);
    if (!buffers_.empty()) {
      v4l2_requestbuffers req{};
      req.count = 0;
      req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      req.memory = V4L2_MEMORY_MMAP;
      xioctl(fd_.get(), VIDIOC_REQBUFS, &req);
    }
    buffers_.clear();
    held_.reset();
  }

 private:
  struct Mapped {
    void* start = nullptr;
    size_t length = 0;
  };

  Result<uint32_t> choose_format() {
    std::optional<size_t> best;
    for (uint32_t i = 0; i < 64; ++i) {
      v4l2_fmtdesc desc{};
      desc.index = i;
      desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      if (xioctl(fd_.get(), VIDIOC_ENUM_FMT, &desc) != 0) break;
      for (size_t k = 0; k < kFormats.size(); ++k)
        if (kFormats[k].first == desc.pixelformat && (!best || k < *best)) best = k;
    }
    if (!best) return make_error(fmt::format("{} offers no MJPEG, YUYV, NV12, GREY or RGB24 format", path_));
    return kFormats[*best].first;
  }

  Result<void> start() {
    auto fourcc = choose_format();
    if (!fourcc) return std::unexpected(fourcc.error());
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd_.get(), VIDIOC_G_FMT, &format) != 0) return make_error(errno_text("VIDIOC_G_FMT"));
    // Keep the size the camera is set to: it is the size the display list offered.
    format.fmt.pix.pixelformat = *fourcc;
    format.fmt.pix.field = V4L2_FIELD_ANY;
    if (xioctl(fd_.get(), VIDIOC_S_FMT, &format) != 0) return make_error(errno_text("VIDIOC_S_FMT"));
    auto chosen = known_format(format.fmt.pix.pixelformat);
    if (!chosen) return make_error(fmt::format("the driver switched to an unknown format {:#x}", format.fmt.pix.pixelformat));
    frame_ = RawFrame{*chosen, format.fmt.pix.width, format.fmt.pix.height,
                      *chosen == CameraFormat::MJPEG ? 0 : format.fmt.pix.bytesperline, {}};

    v4l2_requestbuffers req{};
    req.count = kBufferCount;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_.get(), VIDIOC_REQBUFS, &req) != 0) return make_error(errno_text("VIDIOC_REQBUFS"));
    if (req.count == 0) return make_error("the driver granted no buffers");
    for (uint32_t i = 0; i < req.count; ++i) {
      v4l2_buffer buf{};
      buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buf.memory = V4L2_MEMORY_MMAP;
      buf.index = i;
      if (xioctl(fd_.get(), VIDIOC_QUERYBUF, &buf) != 0) return make_error(errno_text("VIDIOC_QUERYBUF"));
      void* start = ::mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), buf.m.offset);
      if (start == MAP_FAILED) return make_error(errno_text("mmap"));
      buffers_.push_back(Mapped{start, buf.length});
      if (xioctl(fd_.get(), VIDIOC_QBUF, &buf) != 0) return make_error(errno_text("VIDIOC_QBUF"));
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd_.get(), VIDIOC_STREAMON, &type) != 0) return make_error(errno_text("VIDIOC_STREAMON"));
    streaming_ = true;
    return {};
  }

  // The buffer handed out last goes back to the driver once its picture is decoded.
  Result<void> requeue_held() {
    if (!held_) return {};
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    buf.index = *held_;
    held_.reset();
    if (xioctl(fd_.get(), VIDIOC_QBUF, &buf) != 0) return make_error(errno_text("VIDIOC_QBUF"));
    return {};
  }

  std::string path_;
  platform::UniqueFd fd_;
  std::vector<Mapped> buffers_;
  std::optional<uint32_t> held_;
  RawFrame frame_;
  bool streaming_ = false;
};

class V4l2Backend final : public CameraBackend {
 public:
  Result<std::vector<std::string>> query_cameras() override {
    auto nodes = capture_nodes();
    if (!nodes) return std::unexpected(nodes.error());
    std::vector<std::string> names;
    for (auto& n : *nodes) names.push_back(std::move(n.name));
    return names;
  }

  Result<std::unique_ptr<CameraDevice>> open_camera(size_t index) override {
    auto nodes = capture_nodes();
    if (!nodes) return std::unexpected(nodes.error());
    if (index >= nodes->size()) return make_error(fmt::format("Camera {} not found", index));
    const std::string& path = (*nodes)[index].path;
    platform::UniqueFd fd = open_device(path);
    if (!fd) return make_error(errno_text(fmt::format("Camera open error: {}", path)));
    return std::make_unique<V4l2Device>(path, std::move(fd));
  }
};

}  // namespace

std::shared_ptr<CameraBackend> v4l2_backend() {
  static const auto backend = std::make_shared<V4l2Backend>();
  return backend;
}

void set_device_dir(std::string dir) { device_dir_slot().set(std::move(dir)); }

}  // namespace kestrel::common::camera
