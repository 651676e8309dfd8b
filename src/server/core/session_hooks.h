#pragma once

// The clipboard writer's slot, through which tests put a recorder in place of the
// host clipboard; without one the peer's items go to the clipboard's writer thread.

#include <functional>
#include <vector>

#include "message.wyq.h"

namespace server {

// Sets the host's clipboard from the peer's items (called on a worker thread).
using ClipboardWriter = std::function<void(std::vector<message::Clipboard>)>;
void set_clipboard_writer(ClipboardWriter writer);
// Tests replace the host clipboard with a recorder.
bool has_clipboard_writer();
void write_clipboard(std::vector<message::Clipboard> items);

}  // namespace server
