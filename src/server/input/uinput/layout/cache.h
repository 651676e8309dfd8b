#pragma once

// The character-to-key tables of the desktop's current layout, refreshed in
// the background by one "uinput-layout" worker at a time, and the lookups
// typing uses. Keycodes here are XKB keycodes (Linux code + 8).

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "channel/mailbox.h"
#include "marlow/marlow.h"
#include "server/input/uinput/layout/wayland.h"
#include "server/input/uinput/modifier_snapshot.h"
#include "wyq_common/error.h"

namespace server::uinput::layout {

struct KeyStroke {
  std::vector<uint16_t> modifiers;  // level 3 before Shift
  marlow::Key key = marlow::Key::raw(0);
  bool operator==(const KeyStroke&) const = default;
};
using CharKeyTable = std::unordered_map<char32_t, KeyStroke>;

// A modifier key of the layout and the XKB modifier bits it sets.
struct ModifierKey {
  bool found = false;
  uint32_t mask = 0;
  uint16_t keycode = 0;
  bool operator==(const ModifierKey&) const = default;
};

// Index bits: 0 Caps Lock locked, 1 Num Lock locked, 2 Shift held.
struct KeyTables {
  std::array<CharKeyTable, 8> tables;
  // What the tables were built with.
  ModifierKey shift, level3;
  uint32_t caps_mask = 0, num_mask = 0;
};
struct Unavailable {
  std::string reason;
};
using LayoutKeyMapValue = std::variant<KeyTables, Unavailable>;

struct LayoutKeyMap {
  std::shared_mutex mu;
  LayoutKeyMapValue value = Unavailable{"Uinput keyboard layout has not been detected"};
};
LayoutKeyMap& layout_key_map();

struct LayoutRefreshState {
  std::mutex mu;
  std::optional<LayoutSource> cached_source;
  std::optional<std::chrono::steady_clock::time_point> last_refresh;
  bool in_progress = false;
  // Set when a worker failed while holding the lock; refreshes stop for good.
  std::optional<std::string> poisoned;
};
LayoutRefreshState& layout_refresh_state();

// The completion channel of one refresh: one unit message, or closed unsent.
// Pushing fails when the receiving end is gone.
using RefreshSender = channel::MailboxSender<std::monostate>;
class RefreshReceiver {
 public:
  enum class Outcome { Received, TimedOut, Closed };
  RefreshSender sender() const { return done_.sender(); }
  // The wait that sees the message takes it.
  Outcome wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  channel::MailboxReceiver<std::monostate> done_;
};
std::pair<RefreshSender, RefreshReceiver> make_refresh_channel();

// The detection a refresh runs; tests put a scripted one here. An empty
// function restores detect_layout_source.
void set_layout_detector(std::function<DetectResult()> detector);

// The monotonic clock of refresh spacing and log throttling; tests move it.
// An empty function restores std::chrono::steady_clock.
void set_layout_clock(std::function<std::chrono::steady_clock::time_point()> clock);

// One refresh: detect, compile when the source changed, publish, signal.
void run_layout_refresh(RefreshSender waiter);

// Compiles a source into the eight tables (the refresh's steps after detection).
wyq_common::Result<KeyTables> build_key_tables(const LayoutSource& source);

std::optional<RefreshReceiver> start_refresh();
void refresh();
void wait_for_layout_refresh();
bool layout_available();
wyq_common::Result<KeyStroke> resolve_char(char32_t c, const ModifierSnapshot& snapshot);

}  // namespace server::uinput::layout
