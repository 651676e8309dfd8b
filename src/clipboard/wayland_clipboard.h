#pragma once

// The Wayland side of clipboard access: a data-control device of the seat. A
// thread of its own dispatches the compositor's events and serves the sources
// this process set; a read pulls each type through a pipe on the caller's thread.

#include <memory>

#include "clipboard/clipboard.h"

namespace clipboard::wayland {

// Opens a context on $WAYLAND_DISPLAY; an error without a compositor, a seat or
// a data-control manager.
Result<std::unique_ptr<ClipboardContext>> open_context();

}  // namespace clipboard::wayland
