// Characters and texts on the connection's virtual keyboard (US placement), or
// as keysyms through the portal when the process holds a remote-desktop session.

#include <mutex>
#include <vector>

#include "channel/slot.h"
#include "server/input/uinput/key_map.h"
#include "server/input/uinput/service.h"
#include "server/input/uinput/service_log.h"
#include "text/utf8.h"

namespace server::uinput {

namespace {

channel::Slot<std::function<std::optional<PortalKeysymCall>()>>& portal_source() {
  static channel::Slot<std::function<std::optional<PortalKeysymCall>()>> source;
  return source;
}

std::optional<PortalKeysymCall> portal_handles() {
  std::function<std::optional<PortalKeysymCall>()> source = portal_source().get();
  return source ? source() : std::nullopt;
}

// Typed characters never reach the log.
constexpr std::string_view kRedacted = "<redacted>";

bool printable_ascii(char32_t c) { return c >= 32 && c <= 126; }

Result<void> key_and_report(UinputFile& f, uint16_t code, int32_t value) {
  const InputEvent ev[] = {{kEvKey, code, value}};
  if (auto r = write_events(f, ev); !r) return r;
  const InputEvent rep[] = {kReport};
  return write_events(f, rep);
}

}  // namespace

void set_portal_keysym_source(std::function<std::optional<PortalKeysymCall>()> source) {
  portal_source().set(std::move(source));
}

void input_text_wayland(std::string_view text, UInputKeyboardDevice& device) {
  const auto portal = portal_handles();
  // Each invalid byte stands for one character outside ASCII.
  auto chars = text::utf8_code_points_per_byte(text);
  if (chars.size() > kMaxTextChars) {
    ULOG_WARN("input_text_wayland: Sequence(len={}) has {} characters, typing the first {}", text.size(),
              chars.size(), kMaxTextChars);
    chars.resize(kMaxTextChars);
  }
  for (char32_t c : chars) {
    if (!printable_ascii(c)) {
      ULOG_DEBUG("Skipping non-ASCII character in uinput service (no clipboard access)");
      continue;
    }
    if (portal) {
      if ((*portal)(static_cast<int32_t>(c), 1)) {
        if (auto up = (*portal)(static_cast<int32_t>(c), 0); !up) {
          ULOG_WARN("input_text_wayland: portal key-up failed for keysym {:#x}: {}", static_cast<uint32_t>(c),
                    up.error().message);
        }
        continue;
      }
    }
    auto mapped = map_key(marlow::Key::layout(c));
    if (!mapped) continue;
    UinputFile& f = *device.uinput;
    bool shifted = false;
    if (mapped->shift) {
      if (auto r = key_and_report(f, kKeyLeftShift, 1); !r) {
        ULOG_WARN("input_text_wayland: failed to press Shift for '{}': {}", kRedacted, r.error().message);
      } else {
        shifted = true;
      }
    }
    const InputEvent click[] = {{kEvKey, mapped->code, 1}, {kEvKey, mapped->code, 0}};
    if (auto r = write_events(f, click); !r) {
      ULOG_DEBUG_AT(r.error().message);
    } else {
      const InputEvent rep[] = {kReport};
      if (auto m = write_events(f, rep); !m) ULOG_DEBUG_AT(m.error().message);
    }
    if (shifted) {
      if (auto r = key_and_report(f, kKeyLeftShift, 0); !r) ULOG_DEBUG_AT(r.error().message);
    }
  }
}

void input_char_wayland_key_event(char32_t c, bool down, UInputKeyboardDevice& device) {
  if (!printable_ascii(c)) {
    ULOG_DEBUG("Skipping non-ASCII character key {} in uinput service", down ? "down" : "up");
    return;
  }
  if (auto portal = portal_handles()) {
    if ((*portal)(static_cast<int32_t>(c), down ? 1 : 0)) return;
  }
  auto mapped = map_key(marlow::Key::layout(c));
  if (!mapped) return;
  UinputFile& f = *device.uinput;
  if (down) {
    if (mapped->shift) {
      if (auto r = key_and_report(f, kKeyLeftShift, 1); !r) {
        ULOG_WARN("input_char_wayland_key_event: failed to press Shift for '{}': {}", kRedacted, r.error().message);
      }
    }
    if (auto r = key_and_report(f, mapped->code, 1); !r) ULOG_DEBUG_AT(r.error().message);
    return;
  }
  if (auto r = key_and_report(f, mapped->code, 0); !r) ULOG_DEBUG_AT(r.error().message);
  if (mapped->shift) {
    if (auto r = key_and_report(f, kKeyLeftShift, 0); !r) {
      ULOG_WARN("input_char_wayland_key_event: failed to release Shift for '{}': {}", kRedacted, r.error().message);
    }
  }
}

}  // namespace server::uinput
