#pragma once

// What the session control keeps of the peer's choices and of its chat.

namespace server {

struct ControlState {
  // The peer asked for the desktop to be locked when its session ends.
  bool lock_after_session_end = false;
  // The peer wrote last in the chat: the manager hears of the end as a disconnection.
  bool chat_unanswered = false;
};

}  // namespace server
