#pragma once

// Running from an AppImage: the launcher path and the environment of its tree.

#include <optional>
#include <string>

namespace platform {

// The AppImage launcher ($APPIMAGE) when the program runs from one.
std::optional<std::string> appimage_launcher();
// Inside an extracted AppImage tree (AppRun beside usr/), points GTK and GLib at the
// tree's own modules and data. Does nothing elsewhere or when $APPIMAGE is set.
void repair_appimage_environment();

}  // namespace platform
