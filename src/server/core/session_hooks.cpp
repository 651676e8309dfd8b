// The late-bound slots of a session and their defaults.

#include "server/core/session_hooks.h"

#include <mutex>

#include "wyq_common/log.h"

namespace server {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::connection";

struct Slots {
  std::mutex mu;
  SwitchSidesStarter switch_sides;
  ClipboardWriter clipboard;
  TerminalActionRunner terminal;
  CursorLookup cursor;
};
Slots& slots() {
  static auto* s = new Slots;
  return *s;
}

template <typename F>
F get(F Slots::*slot) {
  auto& s = slots();
  std::lock_guard lock(s.mu);
  return s.*slot;
}
template <typename F>
void put(F Slots::*slot, F value) {
  auto& s = slots();
  std::lock_guard lock(s.mu);
  s.*slot = std::move(value);
}

}  // namespace

void set_switch_sides_starter(SwitchSidesStarter starter) { put(&Slots::switch_sides, std::move(starter)); }
void start_switch_sides(const std::string& peer_id, const SwitchSidesCode& code) {
  if (auto f = get(&Slots::switch_sides)) {
    f(peer_id, code);
    return;
  }
  WLOG_INFO("Switch sides toward {} requested; no viewer can be started here", peer_id);
}

void set_clipboard_writer(ClipboardWriter writer) { put(&Slots::clipboard, std::move(writer)); }
bool has_clipboard_writer() { return static_cast<bool>(get(&Slots::clipboard)); }
void write_clipboard(std::vector<message::Clipboard> items) {
  if (auto f = get(&Slots::clipboard)) f(std::move(items));
}

void set_terminal_action_runner(TerminalActionRunner runner) { put(&Slots::terminal, std::move(runner)); }
wyq_common::Result<std::optional<message::TerminalResponse>> run_terminal_action(const std::string& service_id,
                                                                                 bool persistent,
                                                                                 message::TerminalAction action) {
  if (auto f = get(&Slots::terminal)) return f(service_id, persistent, std::move(action));
  return wyq_common::make_error("Terminal is not available");
}

void set_cursor_lookup(CursorLookup lookup) { put(&Slots::cursor, std::move(lookup)); }
std::shared_ptr<const message::Message> cached_cursor(uint64_t id) {
  if (auto f = get(&Slots::cursor)) return f(id);
  return nullptr;
}

}  // namespace server
