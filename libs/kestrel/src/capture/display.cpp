#include "kestrel/capture/display.h"

#include <array>
#include <mutex>
#include <shared_mutex>

#include "capture/x11.h"
#include "channel/slot.h"
#include "platform/session.h"

namespace kestrel::common {

namespace {

struct PixelFormatInfo {
  std::string_view name;
  size_t bytes_per_pixel;
};

// Indexed by the enumeration's value; the planar sizes are the buffer-sizing table's.
constexpr std::array<PixelFormatInfo, 6> kPixelFormats{{
    {"BGRA", 4},
    {"RGBA", 4},
    {"RGB565LE", 2},
    {"I420", 2},
    {"NV12", 2},
    {"I444", 3},
}};

channel::Slot<WaylandEnumerator>& wayland_slot() {
  static channel::Slot<WaylandEnumerator> slot;
  return slot;
}

}  // namespace

std::string_view pixel_format_name(PixelFormat format) {
  const auto i = static_cast<size_t>(format);
  return i < kPixelFormats.size() ? kPixelFormats[i].name : std::string_view("Unknown");
}

size_t bytes_per_pixel(PixelFormat format) {
  const auto i = static_cast<size_t>(format);
  return i < kPixelFormats.size() ? kPixelFormats[i].bytes_per_pixel : 4;
}

bool is_primary(const Display& d) {
  return std::visit([](const auto& x) { return x.primary; }, d);
}

size_t primary_index(const std::vector<Display>& displays) {
  for (size_t i = 0; i < displays.size(); ++i)
    if (is_primary(displays[i])) return i;
  return 0;
}

const X11Display* primary_x11_display(const std::vector<Display>& displays) {
  const size_t primary = primary_index(displays);
  return primary < displays.size() ? std::get_if<X11Display>(&displays[primary]) : nullptr;
}

void set_wayland_enumerator(WaylandEnumerator enumerator) { wayland_slot().set(std::move(enumerator)); }

IoResult<std::vector<Display>> enumerate_displays() {
  if (platform::linux::detect_display_server() != "wayland") return enumerate_x11_displays();
  WaylandEnumerator enumerator = wayland_slot().get();
  if (!enumerator)
    return std::unexpected(
        wyq_common::IoError{wyq_common::IoErrorKind::Other, "Wayland screen capture is not available"});
  return enumerator();
}

}  // namespace kestrel::common
