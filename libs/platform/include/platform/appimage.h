#pragma once

// Running from an AppImage: the launcher path and the environment of its tree.

#include <optional>
#include <string>

#include "wyq_common/error.h"

namespace platform {

// The AppImage launcher ($APPIMAGE) when the program runs from one.
std::optional<std::string> appimage_launcher();
// Inside an extracted AppImage tree (AppRun beside usr/), points GTK and GLib at the
// tree's own modules and data. Does nothing elsewhere or when $APPIMAGE is set.
void repair_appimage_environment();
// The same for the executable at `exe`, whatever the running one is.
void repair_appimage_environment_for(const std::string& exe);
// The program's own file: $APPIMAGE when it is set (also when empty), else the
// running executable; the error's text when that cannot be read.
wyq_common::Result<std::string> own_image_path();

}  // namespace platform
