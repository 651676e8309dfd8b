#pragma once

// The overlay process's event handler and its records: one transparent window over
// all displays that lets every pointer event through, the last cursor of every
// peer and the fading click marks. The window toolkit, the presenter and the
// display list sit behind the small interfaces below, so that the handler and the
// drawing run in tests on memory buffers with a clock of the test's own.
//
// Thread: everything here belongs to the overlay's main thread (the loop's); the
// IPC thread reaches it only through the loop proxy.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "whiteboard/linux/draw.h"
#include "wyq_common/error.h"

namespace whiteboard::linux {

// Marks beyond this many are dropped oldest first: a peer clicking fast cannot
// grow the list without bound within one mark's lifetime.
inline constexpr size_t kMaxClickMarks = 256;
// Labels are cut to this many characters on arrival.
inline constexpr size_t kMaxLabelChars = 64;
// Frames are drawn at most this often, also while marks fade.
inline constexpr std::chrono::nanoseconds kFrameInterval{16'666'667};

struct WindowAttributes {
  std::string title;
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
  bool decorations = false;
  bool transparent = true;
  bool blur = true;
  bool always_on_top = true;
  bool visible = true;
  bool override_redirect = true;
  std::string x11_window_type;
};

enum class ClickThrough : uint8_t { Done, NullRegion, Unsupported };

class Window {
 public:
  virtual ~Window() = default;
  virtual uint64_t id() const = 0;
  // The inner size in physical pixels.
  virtual std::pair<uint32_t, uint32_t> inner_size() const = 0;
  virtual void request_redraw() = 0;
  // An empty input shape: pointer events fall through to what lies below.
  virtual ClickThrough set_click_through() = 0;
};

// The running loop as the handler sees it.
class RunningLoop {
 public:
  virtual ~RunningLoop() = default;
  virtual wyq_common::Result<std::shared_ptr<Window>> create_window(const WindowAttributes& attributes) = 0;
  virtual void exit(int code) = 0;
  // Wake up no later than `at` even without notifications; the earliest of the
  // calls of one round wins, and each round starts without one.
  virtual void wake_at(MonoTime at) = 0;
};

class Context {
 public:
  virtual ~Context() = default;
  virtual wyq_common::Result<std::unique_ptr<Surface>> make_surface(const std::shared_ptr<Window>& window) = 0;
};

struct DisplayRect {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
};
using DisplayLister = std::function<wyq_common::Result<std::vector<DisplayRect>>()>;

struct OverlayWindow {
  std::vector<ClickMark> clicks;
  std::shared_ptr<Window> window;
  std::unique_ptr<Surface> surface;
  std::unordered_map<std::string, Cursor> cursors;
  // The window's top-left corner on the desktop, taken off every position received.
  int32_t origin_x = 0, origin_y = 0;
  std::optional<MonoTime> last_frame;
  // What the last frame painted, and at which size: the next one clears only that.
  DrawnBoxes drawn;
  std::pair<uint32_t, uint32_t> drawn_size{0, 0};
  bool redraw_pending = false;
};

struct WhiteboardApp {
  std::unique_ptr<Context> context;
  std::unique_ptr<FontFace> font;
  std::vector<OverlayWindow> windows;
  bool exit_requested = false;
  DisplayLister displays;
  std::function<MonoTime()> clock = [] { return std::chrono::steady_clock::now(); };
};

namespace notice {
struct Resumed {};
struct User {
  EventPair pair;
};
struct RedrawRequested {
  uint64_t window_id = 0;
};
struct CloseRequested {
  uint64_t window_id = 0;
};
struct AboutToWait {};
struct LoopExiting {};
}  // namespace notice
using Notification = std::variant<notice::Resumed, notice::User, notice::RedrawRequested, notice::CloseRequested,
                                  notice::AboutToWait, notice::LoopExiting>;

// The bounding box of the displays; an empty list gives 1×1 at (2147483647, 2147483647).
DisplayRect bounding_rect(const std::vector<DisplayRect>& displays);
// The overlay window's attributes for that box.
WindowAttributes overlay_attributes(const DisplayRect& box);

void handle_event(WhiteboardApp& app, Notification&& notification, RunningLoop& loop);

// Draws and presents one frame of the window (clears, marks, arrows, labels), then
// switches its hit-testing off again. Errors are the caller's to log.
wyq_common::Result<void> redraw(OverlayWindow& window, const FontFace* font, MonoTime now);

}  // namespace whiteboard::linux
