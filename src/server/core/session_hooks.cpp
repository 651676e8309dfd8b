// The clipboard writer's slot.

#include "server/core/session_hooks.h"

#include <utility>

#include "channel/slot.h"

namespace server {

namespace {

channel::Slot<ClipboardWriter>& writer_slot() {
  static auto* s = new channel::Slot<ClipboardWriter>;
  return *s;
}

}  // namespace

void set_clipboard_writer(ClipboardWriter writer) { writer_slot().set(std::move(writer)); }
bool has_clipboard_writer() { return static_cast<bool>(writer_slot().get()); }
void write_clipboard(std::vector<message::Clipboard> items) {
  if (auto f = writer_slot().get()) f(std::move(items));
}

}  // namespace server
