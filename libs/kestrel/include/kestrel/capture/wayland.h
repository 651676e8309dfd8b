#pragma once

// Errors of the Wayland and camera capture paths become I/O errors through one
// process-wide mapper, which start-up installs to turn staged texts into the
// texts shown to users.

#include <functional>
#include <string_view>

#include "wyq_common/error.h"

namespace kestrel::common::wayland {

using ErrorMapper = std::function<wyq_common::IoError(std::string_view text)>;

// An empty mapper uninstalls the current one. Process-wide: the capture library's
// errors come from GStreamer's and the portal's callbacks, which no record reaches.
void set_error_mapper(ErrorMapper mapper);

// The mapper's result for the text; without a mapper an error of the other kind
// carrying the text.
wyq_common::IoError map_error(std::string_view text);

}  // namespace kestrel::common::wayland
