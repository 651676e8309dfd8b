#pragma once

// Text typed by pasting (the clipboard plus Shift+Insert), the memory that keeps
// the clipboard service from sending a pasted text back, and the keyboard checks
// that go with typing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "marlow/marlow.h"
#include "message.wyq.h"

namespace server::input_service {

// The server's input record (input_state.h), which holds the paste memory.
struct InputState;

using PasteClock = std::chrono::steady_clock;
inline constexpr size_t kPasteKeyChars = 1024;
inline constexpr size_t kRecentPastesCap = 256;
inline constexpr std::chrono::seconds kRecentPasteAge{1};

// Forgets pastes older than a second, then the oldest beyond 256.
void prune_recent_clipboard_injections(InputState& input, PasteClock::time_point now);
// Remembers a pasted text (its first 1024 characters) as of `now`; Wayland only.
void remember_clipboard_injection(InputState& input, std::string_view text, PasteClock::time_point now);
size_t recent_clipboard_injection_count(InputState& input);

// The clipboard (with the owner marker) holds `text`; false when it could not be written.
bool set_clipboard_content(InputState& input, const std::string& text);
// Pastes `text`; the caller holds the simulator's lock and passes the simulator.
// The clipboard content from before is put back once the paste has been read.
void input_text_via_clipboard_server(InputState& input, marlow::Marlow& marlow, const std::string& text);
void input_char_via_clipboard_server(InputState& input, marlow::Marlow& marlow, char32_t c);
// Waits that long after a paste before the earlier clipboard content returns (tests shorten it).
void set_paste_restore_delay(std::chrono::milliseconds delay);

// The first min(size, 4096) bytes as text; a character cut at the end is left
// out; nothing when the bytes hold an invalid sequence.
std::optional<std::string> text_prefix(std::span<const uint8_t> bytes);

// A Text item this server pasted within the last second (never on X11).
bool is_recent_clipboard_injection(InputState& input, const message::Clipboard& item);
bool is_recent_clipboard_injection(InputState& input, const message::Clipboard& item, PasteClock::time_point now);

bool any_shortcut_modifier_held(marlow::Marlow& marlow);
// A Shift left down alone is released before text is typed.
void release_stray_shift(marlow::Marlow& marlow);
// Some character lies outside 0x20..0x7E.
bool has_non_printable_ascii(std::string_view text);


}  // namespace server::input_service
