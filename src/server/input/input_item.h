#pragma once

// One entry of a connection's input queue, drained by its input thread.

#include <cstdint>
#include <string>
#include <variant>

#include "message.wyq.h"
#include "server/core/queues.h"

namespace server {

struct MouseInput {
  message::MouseEvent event;
  ConnId conn_id = 0;
  std::string name;  // shown beside the peer's pointer
  uint32_t argb = 0;
  bool draw_cursor = false;
  bool input_allowed = true;  // only allowed input is injected
};
struct KeyInput {
  message::KeyEvent event;
  bool click = false;  // remember the key as held down
  bool input_allowed = true;
};
struct PointerInput {
  message::PointerDeviceEvent event;
  ConnId conn_id = 0;
};
struct BlockInputOn {};
struct BlockInputOff {};

using InputItem = std::variant<MouseInput, KeyInput, PointerInput, BlockInputOn, BlockInputOff>;

}  // namespace server
