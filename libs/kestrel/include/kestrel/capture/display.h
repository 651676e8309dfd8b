#pragma once

// The displays of the local desktop that a session can capture. On X11 they are
// the active RandR monitors of every screen; on Wayland the streams of a
// desktop-portal screen-cast session.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "wyq_common/error.h"

namespace kestrel::common {

template <typename T>
using IoResult = std::expected<T, wyq_common::IoError>;

// The layout of a frame's bytes. Captured frames are BGRA, RGBA or RGB565LE; the
// planar kinds describe encoder input.
enum class PixelFormat : uint8_t { BGRA = 0, RGBA = 1, RGB565LE = 2, I420 = 3, NV12 = 4, I444 = 5 };
std::string_view pixel_format_name(PixelFormat format);
size_t bytes_per_pixel(PixelFormat format);

// The X connection of a display list; its displays and their capturers share it,
// and the last holder closes it. Counted without atomics: one thread at a time.
class XcbConnection;
using XcbConnectionPtr = std::shared_ptr<XcbConnection>;

struct X11Display {
  std::string name;  // the monitor's RandR name; empty when it has none
  XcbConnectionPtr connection;
  int16_t x = 0, y = 0;
  uint16_t width = 0, height = 0;
  uint32_t root = 0;  // the screen's root window, which capture reads
  bool primary = false;
  PixelFormat pixel_format = PixelFormat::BGRA;
};

// One screen-cast stream. Its session handles are held by the Wayland capture.
struct PipeWireDisplay {
  uint64_t width = 0, height = 0;          // as the session reported the stream
  uint64_t res_width = 0, res_height = 0;  // read from the stream; the size when not read
  bool resolution_read = false;
  uint64_t path = 0;  // the PipeWire node id
  uint64_t source_type = 0;
  int32_t x = 0, y = 0;
  bool primary = false;
};

using Display = std::variant<X11Display, PipeWireDisplay>;

bool is_primary(const Display& display);
// The first display marked primary; 0 when none is (also for an empty list).
size_t primary_index(const std::vector<Display>& displays);
// The display of `primary_index` when it is an X11 one; none otherwise.
const X11Display* primary_x11_display(const std::vector<Display>& displays);

// The capturable displays. An X server that cannot be reached is a
// connection-refused error; one without monitors gives an empty list.
IoResult<std::vector<Display>> enumerate_displays();

// The active RandR monitors of every screen of the X server of DISPLAY, whatever the
// session's display server: an X client on Xwayland lays itself out by these.
IoResult<std::vector<Display>> enumerate_x11_displays();

// The sizes of the modes of the RandR output that bears this monitor's name, in
// the output's order without repeats, read on the display's own connection
// without probing the outputs; none when no output has the name or the server
// cannot say.
std::optional<std::vector<std::pair<uint16_t, uint16_t>>> x11_output_modes(const X11Display& display);

// The Wayland branch of the enumeration, installed by the Wayland capture; until
// then a Wayland desktop has no capturable display. Process-wide: the desktop has one
// screen-cast session, which every enumeration of the process reads.
using WaylandEnumerator = std::function<IoResult<std::vector<Display>>()>;
void set_wayland_enumerator(WaylandEnumerator enumerator);

}  // namespace kestrel::common
