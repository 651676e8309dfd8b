#pragma once

// One peer key event turned into key presses, releases and typed text.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string_view>

#include "marlow/marlow.h"
#include "message.wyq.h"

namespace server::input_service {

// Longest text one event types; the simulator's lock is let go between chunks so
// other connections' input is not held up behind a long text.
inline constexpr size_t kTypedTextCap = 4096;
inline constexpr size_t kTypedChunkChars = 64;

void handle_key_event(message::KeyEvent event);

// The bounded wait for a pending layout refresh of the uinput keyboard; the
// default returns at once (no layout cache in this build).
void set_layout_refresh_wait(std::function<void()> wait);

// Presses and releases the lock-screen shortcut on a thread of its own.
void lock_screen_with_keys();
void run_lock_screen_thread();
void wait_lock_key_settled(bool expected, marlow::Key key, marlow::Marlow& marlow);

// Types at most kTypedTextCap characters of `text` with key_sequence, or one
// Layout click per character, letting go of `lock` between chunks.
void type_text(std::unique_lock<std::mutex>& lock, marlow::Marlow& marlow, std::string_view text, bool click_each);

}  // namespace server::input_service
