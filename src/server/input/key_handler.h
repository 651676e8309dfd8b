#pragma once

// One peer key event turned into key presses, releases and typed text.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "marlow/marlow.h"
#include "message.wyq.h"

namespace server::input_service {

struct InputState;

// Longest text one event types; the simulator's lock is let go between chunks so
// other connections' input is not held up behind a long text.
inline constexpr size_t kTypedTextCap = 4096;
inline constexpr size_t kTypedChunkChars = 64;

// What key handling needs of the start: the bounded wait for a pending layout
// refresh of the uinput keyboard (none: no layout cache, nothing to wait for).
struct KeySeams {
  std::function<void()> layout_refresh_wait;
};

// The keys it holds down are recorded in the server's `input`.
void handle_key_event(InputState& input, message::KeyEvent event, const KeySeams& seams = {});

// Presses and releases the lock-screen shortcut on a thread of its own.
void lock_screen_with_keys(std::shared_ptr<InputState> input, KeySeams seams = {});
void wait_lock_key_settled(bool expected, marlow::Key key, marlow::Marlow& marlow);

// Types at most kTypedTextCap characters of `text` with key_sequence, or one
// Layout click per character, letting go of `lock` between chunks.
void type_text(std::unique_lock<std::mutex>& lock, marlow::Marlow& marlow, std::string_view text, bool click_each);

}  // namespace server::input_service
