#include "kestrel/capture/capturer.h"

#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "capture/x11_capture.h"
#include "channel/slot.h"

namespace kestrel::common {

namespace {

channel::Slot<WaylandCapturerFactory>& wayland_factory_slot() {
  static channel::Slot<WaylandCapturerFactory> slot;
  return slot;
}

}  // namespace

void set_wayland_capturer_factory(WaylandCapturerFactory factory) { wayland_factory_slot().set(std::move(factory)); }

IoResult<std::unique_ptr<Capturer>> Capturer::create(Display display) {
  if (auto* x11 = std::get_if<X11Display>(&display)) return create_x11_capturer(std::move(*x11));
  WaylandCapturerFactory factory = wayland_factory_slot().get();
  if (!factory)
    return std::unexpected(
        wyq_common::IoError{wyq_common::IoErrorKind::Other, "Wayland screen capture is not available"});
  return factory(std::move(std::get<PipeWireDisplay>(display)));
}

IoResult<void> check_frame_changed(std::vector<uint8_t>& saved, std::span<const uint8_t> data) {
  if (saved.size() == data.size() && (data.empty() || std::memcmp(saved.data(), data.data(), data.size()) == 0))
    return std::unexpected(wyq_common::IoError{wyq_common::IoErrorKind::WouldBlock, "the picture did not change"});
  // assign keeps the capacity, so a steady frame size allocates nothing.
  saved.assign(data.begin(), data.end());
  return {};
}

}  // namespace kestrel::common
