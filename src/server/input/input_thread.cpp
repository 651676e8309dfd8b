// The per-connection input thread and the mouse path.

#include "server/input/input_thread.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>

#include "server/display/display_layout.h"
#include "server/display/display_service.h"
#include "server/input/held_keys.h"
#include "server/input/input_keys.h"
#include "server/input/input_service.h"
#include "server/input/input_state.h"
#include "server/input/input_x11.h"
#include "server/input/key_handler.h"
#include "whiteboard/client.h"
#include "wyq_common/log.h"

namespace server::input_service {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::input_service";

using marlow::Key;
using marlow::MouseButton;

struct Seams {
  std::mutex mu;
  DesktopBoundsSource bounds;
  PeerCursorSink cursor;
  PointerLocation pointer;
};
Seams& seams() {
  static auto* s = new Seams;
  return *s;
}

std::optional<DesktopBounds> default_bounds(display_service::DisplayServiceState& synced, marlow::Marlow& m) {
  const auto displays = display_service::display_infos(synced);
  if (!displays.empty()) {
    int64_t left = std::numeric_limits<int64_t>::max(), top = left;
    int64_t right = std::numeric_limits<int64_t>::min(), bottom = right;
    for (const auto& d : displays) {
      left = std::min<int64_t>(left, d.x);
      top = std::min<int64_t>(top, d.y);
      right = std::max<int64_t>(right, int64_t{d.x} + d.width);
      bottom = std::max<int64_t>(bottom, int64_t{d.y} + d.height);
    }
    if (right > left && bottom > top) {
      return DesktopBounds{static_cast<int32_t>(left), static_cast<int32_t>(top),
                           static_cast<int32_t>(std::min<int64_t>(right - left, INT32_MAX)),
                           static_cast<int32_t>(std::min<int64_t>(bottom - top, INT32_MAX))};
    }
  }
  if (auto size = x11::screen_size(m)) return DesktopBounds{0, 0, size->first, size->second};
  return std::nullopt;
}

std::optional<std::pair<int32_t, int32_t>> default_pointer(marlow::Marlow&) { return x11::pointer_position(); }

int64_t wall_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

int32_t clamp_wheel(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, -kWheelLimit, kWheelLimit)); }

int32_t mask_type(int32_t mask) { return mask & 7; }

bool is_key(Key key, marlow::NamedKey named) { return key == Key(named); }

// Where a peer's absolute position lands on the desktop.
std::pair<int32_t, int32_t> to_desktop(int32_t x, int32_t y, const DesktopBoundsSource& bounds_source,
                                       const DesktopView& desktop, marlow::Marlow& m) {
  // X coordinates are 16 bits: an unclamped 66036 would land at 500.
  if (auto b = bounds_source ? bounds_source(m) : default_bounds(desktop.displays, m)) {
    std::tie(x, y) = clamp_to_desktop(x, y, *b);
  }
  const auto setting = input_setting();
  if (!setting.on_x11 && setting.server_role && desktop.layouts.remap_active.load()) {
    auto& cache = desktop.layouts.layouts;
    std::lock_guard layout(cache.mu);
    std::tie(x, y) = remap_position(x, y, cache.capture_layout, cache.current_layout);
  }
  return {x, y};
}

void draw_on_whiteboard(InputState& input, const DesktopView& desktop, const MouseInput& item) {
  if (!item.draw_cursor) return;
  const int32_t type = mask_type(item.event.mask);
  if (type == 5 || conn_id_set_contains(input, item.conn_id)) return;
  PeerCursor cursor{.argb = item.argb, .text = item.name};
  DesktopBoundsSource bounds_source;
  PeerCursorSink sink;
  {
    auto& s = seams();
    std::lock_guard lock(s.mu);
    bounds_source = s.bounds;
    sink = s.cursor;
  }
  if (type == 0) {
    // The overlay draws where the pointer was put, not where the peer aimed.
    auto& shared = marlow::shared();
    std::lock_guard lock(shared.mu);
    const auto [x, y] = to_desktop(item.event.x, item.event.y, bounds_source, desktop, shared.value);
    cursor.x = static_cast<float>(x);
    cursor.y = static_cast<float>(y);
  } else if (type == 2 && (item.event.mask >> 3) == 0x01) {
    int32_t x = item.event.x, y = item.event.y;
    if (x == 0 && y == 0) {
      const auto last = last_injected_pointer(input);
      x = last.x;
      y = last.y;
    }
    cursor.x = static_cast<float>(x);
    cursor.y = static_cast<float>(y);
    cursor.btns = 1;
  } else {
    return;
  }
  const std::string key = whiteboard::peer_key(item.conn_id);
  if (sink) {
    sink(key, cursor);
    return;
  }
  whiteboard::client::update_peer_cursor(
      key, whiteboard::CustomEvent{whiteboard::CustomEvent::Cursor{
               {cursor.x, cursor.y, cursor.argb, static_cast<int32_t>(cursor.btns), std::move(cursor.text)}}});
}

void inject_mouse(InputState& input, const DesktopView& desktop, const MouseInput& item) {
  const auto& e = item.event;
  const int32_t type = mask_type(e.mask);
  DesktopBoundsSource bounds_source;
  PointerLocation pointer_source;
  {
    auto& s = seams();
    std::lock_guard lock(s.mu);
    bounds_source = s.bounds;
    pointer_source = s.pointer;
  }
  auto& shared = marlow::shared();
  std::lock_guard lock(shared.mu);
  auto& m = shared.value;
  marlow::Marlow::StateSnapshot snapshot(m);
  std::vector<Key> to_release;
  switch (type) {
    case 0: {
      update_conn_id_set(input, item.conn_id, false);
      const auto [x, y] = to_desktop(e.x, e.y, bounds_source, desktop, m);
      m.mouse_move_to(x, y);
      record_injected_pointer(input, {.time_ms = wall_ms(), .conn_id = item.conn_id, .x = x, .y = y});
      break;
    }
    case 1: {
      release_stale_modifiers(e.modifiers, std::nullopt, m);
      for (auto mod : e.modifiers) {
        auto key = control_key_map(static_cast<int32_t>(mod));
        if (!key) continue;
        if (is_key(*key, marlow::NamedKey::CapsLock) || is_key(*key, marlow::NamedKey::NumLock)) continue;
        if (modifier_pair_state(*key, m)) continue;
        (void)m.key_down(*key);
        to_release.push_back(*key);
      }
      if (auto button = mask_button(e.mask)) {
        if (auto r = m.mouse_down(*button); !r) {
          WLOG_DEBUG("{}, libtarnovel::server::input_service:src/server/input_thread.cpp:{}", r.error().message,
                     __LINE__);
        }
      }
      break;
    }
    case 2:
      if (auto button = mask_button(e.mask)) m.mouse_up(*button);
      break;
    case 3:
    case 4:
      if (e.y != 0) m.mouse_scroll_y(clamp_wheel(-int64_t{e.y}));
      if (e.x != 0) m.mouse_scroll_x(clamp_wheel(-int64_t{e.x}));
      break;
    case 5: {
      update_conn_id_set(input, item.conn_id, true);
      m.mouse_move_relative(clamp_relative(e.x), clamp_relative(e.y));
      if (auto pos = pointer_source ? pointer_source(m) : default_pointer(m)) {
        record_injected_pointer(input,
                                {.time_ms = wall_ms(), .conn_id = item.conn_id, .x = pos->first, .y = pos->second});
      }
      break;
    }
    default:
      break;
  }
  for (const Key& k : to_release) m.key_up(k);
}

}  // namespace

void set_desktop_bounds_source(DesktopBoundsSource source) {
  auto& s = seams();
  std::lock_guard lock(s.mu);
  s.bounds = std::move(source);
}

void set_peer_cursor_sink(PeerCursorSink sink) {
  auto& s = seams();
  std::lock_guard lock(s.mu);
  s.cursor = std::move(sink);
}

void set_pointer_location_source(PointerLocation source) {
  auto& s = seams();
  std::lock_guard lock(s.mu);
  s.pointer = std::move(source);
}

std::optional<MouseButton> mask_button(int32_t mask) {
  switch (mask >> 3) {
    case 0x01: return MouseButton::Left;
    case 0x02: return MouseButton::Right;
    case 0x04: return MouseButton::Middle;
    case 0x08: return MouseButton::Back;
    case 0x10: return MouseButton::Forward;
    default: return std::nullopt;
  }
}

int32_t clamp_relative(int32_t v) { return std::clamp(v, -kRelativeMoveLimit, kRelativeMoveLimit); }

std::pair<int32_t, int32_t> clamp_to_desktop(int32_t x, int32_t y, const DesktopBounds& b) {
  if (b.width <= 0 || b.height <= 0) return {x, y};
  const int64_t right = int64_t{b.x} + b.width - 1, bottom = int64_t{b.y} + b.height - 1;
  return {static_cast<int32_t>(std::clamp<int64_t>(x, b.x, right)),
          static_cast<int32_t>(std::clamp<int64_t>(y, b.y, bottom))};
}

std::pair<int32_t, int32_t> remap_position(int32_t x, int32_t y,
                                           const std::vector<kestrel::wayland::display::DisplayGeometry>& capture,
                                           const std::vector<kestrel::wayland::display::DisplayGeometry>& current) {
  const auto inside = [&](const auto& a) {
    return a.x <= x && int64_t{x} < int64_t{a.x} + a.width && a.y <= y && int64_t{y} < int64_t{a.y} + a.height;
  };
  const auto a = std::find_if(capture.begin(), capture.end(), inside);
  if (a == capture.end()) return {x, y};
  const kestrel::wayland::display::DisplayGeometry* b = nullptr;
  if (!a->name.empty()) {
    const auto it = std::find_if(current.begin(), current.end(), [&](const auto& g) { return g.name == a->name; });
    if (it != current.end()) b = &*it;
  } else if (capture.size() == current.size()) {
    b = &current[static_cast<size_t>(a - capture.begin())];
  }
  if (b == nullptr) return {x, y};
  const auto axis = [](int64_t v, int64_t a0, int64_t a_len, int64_t b0, int64_t b_len) {
    if (a_len >= 2 && b_len >= 2) return b0 + (v - a0) * (b_len - 1) / (a_len - 1);
    return b0;
  };
  return {static_cast<int32_t>(axis(x, a->x, a->width, b->x, b->width)),
          static_cast<int32_t>(axis(y, a->y, a->height, b->y, b->height))};
}

void handle_mouse_input(InputState& input, const DesktopView& desktop, const MouseInput& item) {
  // Input queued while the peer had no input right is only drawn, never injected.
  if (item.input_allowed && !INPUT_EXITING().load()) inject_mouse(input, desktop, item);
  draw_on_whiteboard(input, desktop, item);
}

void handle_key_input(InputState& input, KeyInput item, const KeySeams& seams) {
  if (!item.input_allowed) return;
  auto& e = item.event;
  e.press = false;
  if (item.click) {
    e.down = true;
    handle_key_event(input, e, seams);
    e.down = false;
  }
  handle_key_event(input, std::move(e), seams);
}

void handle_input_item(InputState& input, const DesktopView& desktop, InputItem item, const KeySeams& seams) {
  if (auto* mouse = std::get_if<MouseInput>(&item)) {
    handle_mouse_input(input, desktop, *mouse);
  } else if (auto* key = std::get_if<KeyInput>(&item)) {
    handle_key_input(input, std::move(*key), seams);
  }
}

bool coalesce(InputItem& into, const InputItem& next) {
  auto* a = std::get_if<MouseInput>(&into);
  const auto* b = std::get_if<MouseInput>(&next);
  if (a == nullptr || b == nullptr) return false;
  if (a->conn_id != b->conn_id || a->input_allowed != b->input_allowed || a->draw_cursor != b->draw_cursor) return false;
  if (a->event.mask != b->event.mask) return false;
  const int32_t ta = mask_type(a->event.mask);
  if (ta == 0) {
    a->event.x = b->event.x;
    a->event.y = b->event.y;
    return true;
  }
  if (ta == 3 || ta == 4) {
    a->event.x = clamp_wheel(int64_t{a->event.x} + b->event.x);
    a->event.y = clamp_wheel(int64_t{a->event.y} + b->event.y);
    return true;
  }
  return false;
}

void input_thread(InputState& input, const DesktopView& desktop, channel::MailboxReceiver<InputItem> receiver,
                  QueueSender outgoing, KeySeams seams) {
  std::optional<InputItem> pending;
  for (;;) {
    std::optional<InputItem> item = pending ? std::exchange(pending, std::nullopt) : receiver.pop_blocking();
    if (!item) break;
    // What has piled up behind a move or a wheel turn is merged into it.
    while (auto next = receiver.try_pop()) {
      if (!coalesce(*item, *next)) {
        pending = std::move(next);
        break;
      }
    }
    handle_input_item(input, desktop, std::move(*item), seams);
  }
  release_keys_held_by_this_thread(input);
  restore_keyboard_mapping();
  WLOG_AT(::wyq_common::log::Level::Debug, "libtarnovel::server::connection", "Input thread exited");
  (void)outgoing;
}

void release_input_after_crash() {
  // The crashed thread may hold the simulator's lock; then nothing is touched.
  auto& shared = marlow::shared();
  if (!shared.mu.try_lock()) return;
  shared.mu.unlock();
  restore_keyboard_mapping();
  release_pressed_keys();
}

}  // namespace server::input_service
