#include "kestrel/common/camera.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/fd.h"

namespace kestrel::common::camera {

namespace {

namespace fs = std::filesystem;

struct CameraList {
  std::mutex mutex;
  std::vector<message::DisplayInfo> infos;
};

CameraList& camera_list() {
  static CameraList list;
  return list;
}

struct DeviceDir {
  std::mutex mutex;
  std::string path = "/dev";
};

DeviceDir& device_dir_slot() {
  static DeviceDir dir;
  return dir;
}

std::string device_dir() {
  auto& d = device_dir_slot();
  std::lock_guard lock(d.mutex);
  return d.path;
}

struct Camera {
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

// Non-blocking so that a device busy elsewhere, or a stray FIFO, cannot stall the listing.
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
wyq_common::Result<std::vector<Camera>> query_cameras() {
  const std::string dir = device_dir();
  std::vector<std::pair<unsigned, std::string>> nodes;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return wyq_common::make_error(fmt::format("cannot list {}: {}", dir, ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return wyq_common::make_error(fmt::format("cannot list {}: {}", dir, ec.message()));
    const std::string name = it->path().filename().string();
    if (auto n = video_node_number(name)) nodes.emplace_back(*n, it->path().string());
  }
  std::sort(nodes.begin(), nodes.end());

  std::vector<Camera> cameras;
  for (const auto& [n, path] : nodes) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    platform::UniqueFd fd = open_device(path);
    if (!fd) continue;
    v4l2_capability cap{};
    if (xioctl(fd.get(), VIDIOC_QUERYCAP, &cap) != 0) continue;
    const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE)) continue;
    const auto* card = reinterpret_cast<const char*>(cap.card);
    cameras.push_back(Camera{path, std::string(card, ::strnlen(card, sizeof(cap.card)))});
  }
  return cameras;
}

wyq_common::Result<message::Resolution> read_resolution(const Camera& camera) {
  platform::UniqueFd fd = open_device(camera.path);
  if (!fd) return wyq_common::make_error(fmt::format("Camera open error: {}: {}", camera.path, std::strerror(errno)));
  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(fd.get(), VIDIOC_G_FMT, &format) != 0)
    return wyq_common::make_error(
        fmt::format("Camera format error: {}: {}", camera.path, std::strerror(errno)));
  message::Resolution r;
  r.width = static_cast<int32_t>(std::min<uint32_t>(format.fmt.pix.width, INT32_MAX));
  r.height = static_cast<int32_t>(std::min<uint32_t>(format.fmt.pix.height, INT32_MAX));
  return r;
}

}  // namespace

wyq_common::Result<std::vector<message::DisplayInfo>> camera_displays() {
  auto cameras = query_cameras();
  if (!cameras) return wyq_common::make_error(fmt::format("Query cameras error: {}", cameras.error().message));
  auto& list = camera_list();
  std::lock_guard lock(list.mutex);
  list.infos.clear();
  if (cameras->empty()) return wyq_common::make_error("No camera found");
  // Only the first camera is offered.
  const Camera& first = cameras->front();
  auto resolution = read_resolution(first);
  if (!resolution) return std::unexpected(resolution.error());
  message::DisplayInfo info;
  info.name = first.name;
  info.x = 0;
  info.y = 0;
  info.width = resolution->width;
  info.height = resolution->height;
  info.online = true;
  info.cursor_embedded = false;
  info.original_resolution.mut() = *resolution;
  info.scale = 1.0;
  list.infos.push_back(std::move(info));
  return list.infos;
}

std::vector<message::DisplayInfo> camera_infos() {
  auto& list = camera_list();
  std::lock_guard lock(list.mutex);
  return list.infos;
}

wyq_common::Result<message::Resolution> camera_resolution(size_t index) {
  auto cameras = query_cameras();
  if (!cameras) return wyq_common::make_error(fmt::format("Query cameras error: {}", cameras.error().message));
  if (index >= cameras->size()) return wyq_common::make_error(fmt::format("Camera {} not found", index));
  return read_resolution((*cameras)[index]);
}

void set_device_dir(std::string dir) {
  auto& d = device_dir_slot();
  std::lock_guard lock(d.mutex);
  d.path = std::move(dir);
}

}  // namespace kestrel::common::camera
