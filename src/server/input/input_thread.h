#pragma once

// The input thread of a connection: it injects the peer's mouse events, hands
// key events to the key handler and shows the peer's pointer on the whiteboard.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "channel/mailbox.h"
#include "kestrel/wayland/display.h"
#include "marlow/marlow.h"
#include "server/display/display_layout.h"
#include "server/display/display_service.h"
#include "server/input/input_item.h"
#include "server/input/key_handler.h"
#include "server/core/queues.h"

namespace server::input_service {

struct InputState;

// A connection's input queue holds at most this many items; consecutive moves
// and wheel turns are merged when the thread drains it.
inline constexpr size_t kInputQueueCapacity = 1024;
// Wheel steps one event may inject, each way.
inline constexpr int32_t kWheelLimit = 64;
inline constexpr int32_t kRelativeMoveLimit = 10000;

// The bounding rectangle of the local displays, in desktop pixels.
struct DesktopBounds {
  int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const DesktopBounds&) const = default;
};
// None: positions are not clamped. The default reads the published display list,
// then the X screen's size.
using DesktopBoundsSource = std::function<std::optional<DesktopBounds>(marlow::Marlow&)>;
void set_desktop_bounds_source(DesktopBoundsSource source);

// The peer's pointer as the whiteboard overlay draws it.
struct PeerCursor {
  float x = 0, y = 0;
  uint32_t argb = 0;
  uint32_t btns = 0;
  std::string text;
};
// Where pointer updates go ("{conn id}-cursor" keys); the whiteboard client by default.
using PeerCursorSink = std::function<void(const std::string& key, const PeerCursor& cursor)>;
void set_peer_cursor_sink(PeerCursorSink sink);

// The pointer position after a relative move; the default asks libxdo.
using PointerLocation = std::function<std::optional<std::pair<int32_t, int32_t>>(marlow::Marlow&)>;
void set_pointer_location_source(PointerLocation source);

// The button field of a mask, when it names exactly one button.
std::optional<marlow::MouseButton> mask_button(int32_t mask);
int32_t clamp_relative(int32_t v);
std::pair<int32_t, int32_t> clamp_to_desktop(int32_t x, int32_t y, const DesktopBounds& bounds);
// From the layout captured to the current one (Wayland, --server, remap active).
std::pair<int32_t, int32_t> remap_position(int32_t x, int32_t y,
                                           const std::vector<kestrel::wayland::display::DisplayGeometry>& capture,
                                           const std::vector<kestrel::wayland::display::DisplayGeometry>& current);

// The server's desktop as its input threads see it: absolute positions are
// clamped to the display list (unless a bounds source is set) and, on a Wayland
// server, moved from the captured layout to the current one.
struct DesktopView {
  display_service::DisplayServiceState& displays;
  display_service::LayoutRecords& layouts;
};

// What the input does to the server's record: the held keys, the relative-pointer
// connections and the last injected position.
void handle_mouse_input(InputState& input, const DesktopView& desktop, const MouseInput& item);
void handle_key_input(InputState& input, KeyInput item, const KeySeams& seams = {});
void handle_input_item(InputState& input, const DesktopView& desktop, InputItem item, const KeySeams& seams = {});

// Merges `next` into `into` when both are moves or wheel turns of one connection.
bool coalesce(InputItem& into, const InputItem& next);

// Runs until every sender of the queue is gone.
void input_thread(InputState& input, const DesktopView& desktop, channel::MailboxReceiver<InputItem> receiver,
                  QueueSender outgoing, KeySeams seams = {});

// The crash handler's clean-up: keys restored and released, unless the crashed
// thread holds the simulator.
void release_input_after_crash();

}  // namespace server::input_service
