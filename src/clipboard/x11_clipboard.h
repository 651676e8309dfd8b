#pragma once

// The X11 side of clipboard access: a hidden window owns CLIPBOARD (and PRIMARY
// when asked) and a thread of its own answers the other clients' requests until
// one of them takes it.

#include <memory>

#include "clipboard/clipboard.h"

namespace clipboard::x11 {

// Opens a context on $DISPLAY. Without one (a Wayland session), a clear error.
Result<std::unique_ptr<ClipboardContext>> open_context();

}  // namespace clipboard::x11
