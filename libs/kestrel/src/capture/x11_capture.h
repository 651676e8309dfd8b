#pragma once

// The X11 kind of capturer: MIT-SHM grabs of one monitor's rectangle.

#include <memory>

#include "kestrel/capture/capturer.h"

namespace kestrel::common {

IoResult<std::unique_ptr<Capturer>> create_x11_capturer(X11Display display);

}  // namespace kestrel::common
