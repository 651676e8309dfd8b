// The clipboard writer's slot.

#include "server/core/session_hooks.h"

#include <mutex>

namespace server {

namespace {

struct WriterSlot {
  std::mutex mu;
  ClipboardWriter writer;
};
WriterSlot& writer_slot() {
  static auto* s = new WriterSlot;
  return *s;
}

ClipboardWriter writer() {
  auto& s = writer_slot();
  std::lock_guard lock(s.mu);
  return s.writer;
}

}  // namespace

void set_clipboard_writer(ClipboardWriter writer) {
  auto& s = writer_slot();
  std::lock_guard lock(s.mu);
  s.writer = std::move(writer);
}
bool has_clipboard_writer() { return static_cast<bool>(writer()); }
void write_clipboard(std::vector<message::Clipboard> items) {
  if (auto f = writer()) f(std::move(items));
}

}  // namespace server
