/*
 * Turns the loop's notifications into changes of the overlay's state and into frames. Resumed
 * creates the window, user events edit its cursors and click marks and ask for a redraw, and
 * RedrawRequested paints unless the last frame is too recent. AboutToWait closes a round: it
 * either ends the loop or plans the next frame. A setup failure that leaves no usable overlay just
 * sets exit_requested, so the loop stops at that point and not inside the failing call.
 */
#include <algorithm>
#include <limits>

#include "text/utf8.h"
#include "whiteboard/linux/overlay.h"
#include "wyq_common/log.h"

namespace whiteboard::linux {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::whiteboard::linux";

// Makes the window, its input shape and its surface in that order and stores the record only at
// the end, so an entry of app.windows has both a window and a surface. An early return drops what
// was made so far.
void create_overlay_window(WhiteboardApp& app, RunningLoop& loop) {
  auto displays = app.displays ? app.displays() : wyq_common::make_error("no display lister");
  if (!displays) {
    WLOG_ERROR("Failed to get displays rect: {}", displays.error().what());
    app.exit_requested = true;
    return;
  }
  const DisplayRect box = bounding_rect(*displays);
  auto window = loop.create_window(overlay_attributes(box));
  if (!window) {
    WLOG_ERROR("Failed to create window: {}", window.error().what());
    app.exit_requested = true;
    return;
  }
  // A null region is only logged, because redraw sets the shape again after a drawn frame.
  // Unsupported ends the overlay: its window would catch the user's pointer over the whole
  // desktop.
  switch ((*window)->set_click_through()) {
    case ClickThrough::Done: break;
    case ClickThrough::NullRegion: WLOG_ERROR("XFixesCreateRegion failed: returned null region"); break;
    case ClickThrough::Unsupported:
      WLOG_ERROR("Unsupported windowing system for shape extension");
      app.exit_requested = true;
      return;
  }
  if (!app.context) {
    app.exit_requested = true;
    return;
  }
  auto surface = app.context->make_surface(*window);
  if (!surface) {
    WLOG_ERROR("Failed to create surface: {}", surface.error().what());
    app.exit_requested = true;
    return;
  }
  OverlayWindow record;
  record.window = std::move(*window);
  record.surface = std::move(*surface);
  record.origin_x = box.x;
  record.origin_y = box.y;
  // A first, empty frame: the window shows nothing until a peer moves.
  record.window->request_redraw();
  app.windows.push_back(std::move(record));
}

// The first 64 characters of a label, cut on a character boundary.
std::string capped_label(const std::string& label) { return std::string(text::utf8_first_chars(label, kMaxLabelChars)); }

// Exit works even before a window exists; Clear and Cursor are dropped until there is one. The key
// tells peers apart, so a new cursor replaces the earlier one stored under the same key.
void apply_user_event(WhiteboardApp& app, EventPair pair) {
  auto& [key, event] = pair;
  if (std::holds_alternative<CustomEvent::Exit>(event.value)) {
    app.exit_requested = true;
    return;
  }
  if (app.windows.empty()) return;
  OverlayWindow& w = app.windows.front();
  if (std::holds_alternative<CustomEvent::Clear>(event.value)) {
    // A key without a cursor costs no frame. Click marks are not tied to a key and stay until they
    // expire.
    if (w.cursors.erase(key) > 0) w.window->request_redraw();
    return;
  }
  Cursor cursor = std::get<CustomEvent::Cursor>(std::move(event.value)).value;
  // Positions come in desktop pixels; the window may start left of or above 0.
  cursor.x -= static_cast<float>(w.origin_x);
  // With an origin of -1080, a desktop position of -1000 becomes -1000 + 1080 = 80 in the window.
  cursor.y -= static_cast<float>(w.origin_y);
  cursor.text = capped_label(cursor.text);
  if (cursor.btns != 0) {
    // Marks are appended as they arrive, so the first is the oldest. At 256 marks it makes room
    // for the new one and the count stays at 256.
    if (w.clicks.size() >= kMaxClickMarks) w.clicks.erase(w.clicks.begin());
    w.clicks.push_back({app.clock(), cursor.x, cursor.y});
  }
  w.cursors.insert_or_assign(std::move(key), std::move(cursor));
  w.window->request_redraw();
}

void redraw_window(WhiteboardApp& app, uint64_t id, RunningLoop& loop) {
  auto it = std::find_if(app.windows.begin(), app.windows.end(),
                         [&](const OverlayWindow& w) { return w.window->id() == id; });
  if (it == app.windows.end()) {
    WLOG_ERROR("No window found for id: WindowId({})", id);
    return;
  }
  const MonoTime now = app.clock();
  // At most one frame per interval; a request inside it waits for its end.
  if (it->last_frame && now - *it->last_frame < kFrameInterval) {
    // The flag carries the request over: X11Loop::run forgets wake-up times before AboutToWait,
    // and schedule_frames sets this one again because the flag is up. With a frame at 0 ms and a
    // request at 10 ms, the next frame is due at about 16.7 ms.
    it->redraw_pending = true;
    loop.wake_at(*it->last_frame + kFrameInterval);
    return;
  }
  it->redraw_pending = false;
  // Stamped before drawing, so the interval runs from start to start and a failed frame is not
  // retried at once.
  it->last_frame = now;
  if (auto drawn = redraw(*it, app.font.get(), now); !drawn) {
    WLOG_ERROR("Failed to draw window: {}", drawn.error().what());
  }
}

// Frames only while something changes or a mark fades; an idle overlay sleeps.
void schedule_frames(WhiteboardApp& app, RunningLoop& loop) {
  const MonoTime now = app.clock();
  for (auto& w : app.windows) {
    // Marks are removed only in redraw, so one more frame follows the expiry of the last mark.
    // That frame wipes it from the screen, and after it the window is skipped here.
    if (!w.redraw_pending && w.clicks.empty()) continue;
    // A window that has had no frame yet is due at once.
    const MonoTime due = w.last_frame ? *w.last_frame + kFrameInterval : now;
    if (now >= due) {
      w.window->request_redraw();
    } else {
      loop.wake_at(due);
    }
  }
}

}  // namespace

// Edges are summed in 64 bits, since x plus width can exceed int32. Displays of 1920×1080 at (0,
// 0) and 1280×1024 at (-1280, 0) give the corner (-1280, 0) and the size 3200×1080.
DisplayRect bounding_rect(const std::vector<DisplayRect>& displays) {
  int64_t min_x = std::numeric_limits<int32_t>::max(), min_y = std::numeric_limits<int32_t>::max();
  // Without displays the difference is -2147483648 - 2147483647 = -4294967295, which is 1 modulo
  // 2^32.
  int64_t max_x = std::numeric_limits<int32_t>::min(), max_y = std::numeric_limits<int32_t>::min();
  for (const auto& d : displays) {
    min_x = std::min<int64_t>(min_x, d.x);
    min_y = std::min<int64_t>(min_y, d.y);
    max_x = std::max<int64_t>(max_x, int64_t{d.x} + d.width);
    max_y = std::max<int64_t>(max_y, int64_t{d.y} + d.height);
  }
  auto clamp32 = [](int64_t v) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  };
  // The size is taken modulo 2^32, as unsigned: an empty list gives 1×1.
  return {clamp32(min_x), clamp32(min_y), static_cast<uint32_t>(static_cast<uint64_t>(max_x - min_x)),
          static_cast<uint32_t>(static_cast<uint64_t>(max_y - min_y))};
}

WindowAttributes overlay_attributes(const DisplayRect& box) {
  WindowAttributes a;
  a.title = "Tarnovel whiteboard";
  a.x = box.x;
  a.y = box.y;
  a.width = box.width;
  a.height = box.height;
  a.x11_window_type = "_NET_WM_WINDOW_TYPE_DOCK";
  return a;
}

void handle_event(WhiteboardApp& app, Notification&& notification, RunningLoop& loop) {
  std::visit(
      [&](auto&& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, notice::Resumed>) {
          create_overlay_window(app, loop);
        } else if constexpr (std::is_same_v<T, notice::User>) {
          apply_user_event(app, std::move(n.pair));
        } else if constexpr (std::is_same_v<T, notice::RedrawRequested>) {
          redraw_window(app, n.window_id, loop);
        } else if constexpr (std::is_same_v<T, notice::CloseRequested>) {
          app.exit_requested = true;
        } else if constexpr (std::is_same_v<T, notice::AboutToWait>) {
          if (app.exit_requested) {
            loop.exit(0);
          } else {
            schedule_frames(app, loop);
          }
        } else if constexpr (std::is_same_v<T, notice::LoopExiting>) {
          // The windows and surfaces stay in app.windows. The X11 ones hold the connection
          // themselves, so it remains open for them after the context is gone.
          app.context.reset();
        }
      },
      std::move(notification));
}

// The surface is resized before its buffer is fetched, because the buffer belongs to the size set
// last. A failed step returns before anything is shown.
wyq_common::Result<void> redraw(OverlayWindow& window, const FontFace* font, MonoTime now) {
  const auto [width, height] = window.window->inner_size();
  if (width == 0 || height == 0)
    return wyq_common::make_error(fmt::format("Invalid window size, {}x{}", width, height));
  if (auto r = window.surface->resize(width, height); !r) {
    return wyq_common::make_error(fmt::format("Failed to resize surface: {}", r.error().what()));
  }
  auto buffer = window.surface->buffer();
  if (!buffer) return wyq_common::make_error(fmt::format("Failed to get buffer: {}", buffer.error().what()));
  if (buffer->size() != static_cast<size_t>(width) * height) {
    return wyq_common::make_error("Failed to create pixmap from buffer");
  }
  prune_clicks(window.clicks, now);
  // The old boxes describe the buffer only while its size is unchanged; otherwise the null pointer
  // makes draw_frame clear everything. The initial 0×0 matches no frame, as zero sizes were
  // refused above.
  const bool same_buffer = window.drawn_size == std::pair{width, height};
  auto drawn = draw_frame(*buffer, width, height, window.clicks, window.cursors, font, now,
                          same_buffer ? &window.drawn : nullptr, window.surface->blending());
  if (!drawn) return std::unexpected(drawn.error());
  // Recorded before the frame is shown, so the next clear fits the buffer's contents even when
  // present fails.
  window.drawn = std::move(*drawn);
  window.drawn_size = {width, height};
  if (auto shown = window.surface->present(window.drawn); !shown) {
    WLOG_ERROR("Failed to present buffer: {}", shown.error().what());
  }
  (void)window.window->set_click_through();
  return {};
}

}  // namespace whiteboard::linux
