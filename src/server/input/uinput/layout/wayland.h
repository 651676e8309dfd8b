#pragma once

// Which keyboard layout the Wayland desktop applies: asked of GNOME Shell (and
// IBus), the KDE keyboard service, KWin, or the Xwayland server's keyboard.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "wyq_common/error.h"

namespace server::uinput::layout {

struct RuleNames {
  std::string model, layout, variant, options;
  bool operator==(const RuleNames&) const = default;
};
// The compositor's keymap as received, with its final NUL.
struct WaylandKeymap {
  std::optional<uint32_t> group;
  std::string keymap;
  bool operator==(const WaylandKeymap&) const = default;
};
// The Xwayland core keyboard's keymap text plus one NUL.
struct XwaylandKeymap {
  uint32_t group = 0;
  std::string keymap;
  bool operator==(const XwaylandKeymap&) const = default;
};
using LayoutSource = std::variant<RuleNames, WaylandKeymap, XwaylandKeymap>;

// A detection failure; `unreliable` marks a desktop that cannot tell which
// layout is active, whose previous tables must not be kept.
struct DetectError {
  std::string message;
  bool unreliable = false;
  bool operator==(const DetectError&) const = default;
};
using DetectResult = std::expected<LayoutSource, DetectError>;

DetectResult detect_layout_source();

wyq_common::Result<std::string> read_wayland_keymap();
wyq_common::Result<XwaylandKeymap> read_xwayland_keymap();

// The refusal of a DISPLAY value before any connection attempt.
wyq_common::Result<void> check_local_display(const char* display);

// Never the layout itself: it may name what the user types.
std::string redacted_debug(const LayoutSource& source);

}  // namespace server::uinput::layout
