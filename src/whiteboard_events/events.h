#pragma once

// The whiteboard's events: what the session server's client sends the overlay for
// each controlling peer, always beside that peer's key. Plain records, so that the
// IPC envelope below the whiteboard can carry them; their JSON form lives there.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

namespace whiteboard {

// One pointer state of one peer, in desktop pixels.
struct Cursor {
  float x = 0;
  float y = 0;
  uint32_t argb = 0;  // 0xAARRGGBB
  int32_t btns = 0;   // 0 a move; anything else a click
  std::string text;
  bool operator==(const Cursor&) const = default;
};

struct CustomEvent {
  struct Cursor {
    static constexpr std::string_view tag = "Cursor";
    whiteboard::Cursor value;
    bool operator==(const Cursor&) const = default;
  };
  struct Clear {
    static constexpr std::string_view tag = "Clear";
    bool operator==(const Clear&) const = default;
  };
  struct Exit {
    static constexpr std::string_view tag = "Exit";
    bool operator==(const Exit&) const = default;
  };
  static constexpr std::string_view kind_name = "CustomEvent";
  std::variant<Cursor, Clear, Exit> value;
  bool operator==(const CustomEvent&) const = default;
};

// (peer key, event): the unit every stage passes on; `Exit` goes with the empty key.
using EventPair = std::tuple<std::string, CustomEvent>;

// "17-cursor" for session 17.
std::string peer_key(int32_t conn_id);

inline bool is_click(const Cursor& c) { return c.btns != 0; }

inline EventPair cursor_event(std::string key, Cursor c) {
  return {std::move(key), CustomEvent{CustomEvent::Cursor{std::move(c)}}};
}
inline EventPair clear_event(std::string key) { return {std::move(key), CustomEvent{CustomEvent::Clear{}}}; }
inline EventPair exit_event() { return {std::string(), CustomEvent{CustomEvent::Exit{}}}; }

}  // namespace whiteboard
