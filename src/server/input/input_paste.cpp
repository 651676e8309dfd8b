// Pasting text through the clipboard, and the memory of recent pastes.

#include "server/input/input_paste.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>

#include "clipboard/clipboard.h"
#include "platform/thread.h"
#include "server/input/input_keys.h"
#include "server/input/input_state.h"
#include "text/utf8.h"
#include "wyq_common/compress/compress.h"
#include "wyq_common/log.h"

namespace server::input_service {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::input_service";
constexpr std::string_view kClipboardLogTarget = "libtarnovel::clipboard";
constexpr size_t kPasteTextPrefixBytes = 4096;

void prune_locked(RecentInjections& entries, PasteClock::time_point now) {
  std::erase_if(entries,
                [&](const PasteInjection& e) { return e.injected_at < now && now - e.injected_at > kRecentPasteAge; });
  while (entries.size() > kRecentPastesCap) entries.pop_front();
}

std::atomic<int64_t>& restore_delay_ms() {
  static std::atomic<int64_t> v{500};
  return v;
}

// Writes the items under the access lock, opening the shared context on first need;
// with `primary` the PRIMARY selection too, once the clipboard took them.
wyq_common::Result<void> write_clipboard_items(std::vector<clipboard::ClipboardData> items, bool primary) {
  auto& holder = clipboard::clipboard_context_holder();
  std::lock_guard lock(holder.mutex);
  if (!holder.context) {
    auto opened = clipboard::new_clipboard_context_with_retry();
    if (!opened) return std::unexpected(opened.error());
    holder.context = std::move(*opened);
  }
  std::lock_guard access(clipboard::CLIPBOARD_ACCESS_LOCK);
  if (auto r = holder.context->set(items); !r) return wyq_common::make_error(r.error().message);
  if (!primary) return {};
  // Middle-click pastes read PRIMARY; the paste itself needs only the clipboard.
  if (auto r = holder.context->set_primary(std::move(items)); !r) {
    WLOG_AT(::wyq_common::log::Level::Warn, kClipboardLogTarget,
            "Failed to set PRIMARY clipboard with owner marker: {}", r.error().message);
  }
  return {};
}

// The clipboard as it is now, for putting back after a paste; nothing when unreadable.
std::optional<std::vector<clipboard::ClipboardData>> read_clipboard_items() {
  auto& holder = clipboard::clipboard_context_holder();
  std::lock_guard lock(holder.mutex);
  if (!holder.context) {
    auto opened = clipboard::new_clipboard_context_with_retry();
    if (!opened) return std::nullopt;
    holder.context = std::move(*opened);
  }
  std::lock_guard access(clipboard::CLIPBOARD_ACCESS_LOCK);
  auto got = holder.context->get(clipboard::READ_FORMATS);
  if (!got) return std::nullopt;
  std::vector<clipboard::ClipboardData> kept;
  for (auto& item : *got) {
    if (std::holds_alternative<clipboard::Empty>(item)) continue;
    kept.push_back(std::move(item));
  }
  return kept;
}

std::optional<std::string> clipboard_text(const std::vector<clipboard::ClipboardData>& items) {
  for (const auto& item : items) {
    if (const auto* t = std::get_if<clipboard::Text>(&item)) return t->text;
  }
  return std::nullopt;
}

// Puts the earlier content back unless something else replaced the pasted text meanwhile.
void restore_after_paste(std::string pasted, std::vector<clipboard::ClipboardData> previous) {
  platform::spawn_detached_thread([pasted = std::move(pasted), previous = std::move(previous)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(restore_delay_ms().load()));
    auto now = read_clipboard_items();
    if (!now || clipboard_text(*now) != pasted) return;
    if (previous.empty()) previous.push_back(clipboard::Text{});
    previous.push_back(clipboard::owner_marker(clipboard::ClipboardSide::Host));
    // PRIMARY keeps the pasted text: only the clipboard was borrowed.
    if (auto r = write_clipboard_items(std::move(previous), false); !r) {
      WLOG_WARN("Could not restore the clipboard after a paste: {}", r.error().message);
    }
  });
}

}  // namespace

std::optional<std::string> text_prefix(std::span<const uint8_t> bytes) {
  const std::string_view s(reinterpret_cast<const char*>(bytes.data()), std::min(bytes.size(), kPasteTextPrefixBytes));
  if (text::is_valid_utf8(s)) return std::string(s);
  const auto cut = text::utf8_cut_char(s);
  if (!cut || !text::is_valid_utf8(s.substr(0, *cut))) return std::nullopt;
  return std::string(s.substr(0, *cut));
}

void prune_recent_clipboard_injections(InputState& input, PasteClock::time_point now) {
  input.recent_injections.with([&](RecentInjections& entries) { prune_locked(entries, now); });
}

void remember_clipboard_injection(InputState& input, std::string_view text, PasteClock::time_point now) {
  const auto key = text::utf8_first_chars(text, kPasteKeyChars);
  if (key.empty()) return;
  input.recent_injections.with([&](RecentInjections& entries) {
    prune_locked(entries, now);
    entries.push_back({now, std::string(key)});
  });
}

size_t recent_clipboard_injection_count(InputState& input) {
  return input.recent_injections.with([](const RecentInjections& entries) { return entries.size(); });
}

bool set_clipboard_content(InputState& input, const std::string& text) {
  std::optional<PasteInjection> remembered;
  if (!input_setting().on_x11) {
    const auto key = text::utf8_first_chars(text, kPasteKeyChars);
    if (!key.empty()) {
      remembered = PasteInjection{PasteClock::now(), std::string(key)};
      remember_clipboard_injection(input, key, remembered->injected_at);
    }
  }
  auto written =
      write_clipboard_items({clipboard::Text{text}, clipboard::owner_marker(clipboard::ClipboardSide::Host)}, true);
  if (written) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return true;
  }
  WLOG_ERROR("set_clipboard_content: failed to set clipboard with owner marker: {}", written.error().message);
  if (remembered) {
    input.recent_injections.with([&](RecentInjections& entries) {
      prune_locked(entries, PasteClock::now());
      for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (it->injected_at == remembered->injected_at && it->text == remembered->text) {
          entries.erase(std::next(it).base());
          break;
        }
      }
    });
  }
  return false;
}

void set_paste_restore_delay(std::chrono::milliseconds delay) { restore_delay_ms().store(delay.count()); }

void input_text_via_clipboard_server(InputState& input, marlow::Marlow& m, const std::string& text) {
  if (text.empty()) return;
  auto previous = read_clipboard_items();
  if (!set_clipboard_content(input, text)) return;
  const auto insert = marlow::Key::raw(118);
  if (!m.key_down(marlow::NamedKey::Shift)) {
    WLOG_ERROR("input_text_via_clipboard_server: failed to press Shift, skipping paste");
  } else if (!m.key_down(insert)) {
    WLOG_ERROR("input_text_via_clipboard_server: failed to press Insert, releasing Shift");
    m.key_up(marlow::NamedKey::Shift);
  } else {
    m.key_up(insert);
    m.key_up(marlow::NamedKey::Shift);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (previous) restore_after_paste(text, std::move(*previous));
}

void input_char_via_clipboard_server(InputState& input, marlow::Marlow& m, char32_t c) {
  input_text_via_clipboard_server(input, m, text::utf8_of(c));
}

bool is_recent_clipboard_injection(InputState& input, const message::Clipboard& item) {
  return is_recent_clipboard_injection(input, item, PasteClock::now());
}

bool is_recent_clipboard_injection(InputState& input, const message::Clipboard& item, PasteClock::time_point now) {
  if (item.format != message::ClipboardFormat::Text) return false;
  std::vector<uint8_t> expanded;
  std::span<const uint8_t> bytes(item.content.data(), item.content.size());
  if (item.compress) {
    auto d = wyq_common::compress::decompress(bytes);
    if (!d) return false;
    expanded = std::move(*d);
    bytes = expanded;
  }
  const auto prefix = text_prefix(bytes);
  if (!prefix || prefix->empty()) return false;
  const std::string& text = *prefix;
  if (input_setting().on_x11) return false;
  const auto key = text::utf8_first_chars(text, kPasteKeyChars);
  return input.recent_injections.with([&](RecentInjections& entries) {
    prune_locked(entries, now);
    return std::any_of(entries.begin(), entries.end(), [&](const PasteInjection& e) { return e.text == key; });
  });
}

bool any_shortcut_modifier_held(marlow::Marlow& m) {
  using marlow::NamedKey;
  for (NamedKey k : {NamedKey::Control, NamedKey::RightControl, NamedKey::Alt, NamedKey::RightAlt, NamedKey::Meta,
                     NamedKey::RWin}) {
    if (modifier_pair_state(k, m)) return true;
  }
  return false;
}

void release_stray_shift(marlow::Marlow& m) {
  if (any_shortcut_modifier_held(m)) return;
  const bool x11 = input_setting().on_x11;
  // X keycodes of the left and right Shift.
  const std::pair<marlow::NamedKey, uint32_t> sides[] = {{marlow::NamedKey::Shift, 50},
                                                          {marlow::NamedKey::RightShift, 62}};
  for (const auto& [key, code] : sides) {
    if (!modifier_pair_state(key, m)) continue;
    if (x11) {
      if (auto r = send_raw_key_event(code, false); !r) {
        WLOG_ERROR("Could not send {}", fmt::format("release of X keycode {}: {}", code, r.error().message));
      }
    } else {
      m.key_up(key);
    }
  }
}

bool has_non_printable_ascii(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char ch) {
    const auto u = static_cast<unsigned char>(ch);
    return u < 0x20 || u > 0x7E;
  });
}

}  // namespace server::input_service
