#pragma once

// Reading and setting the desktop picture of the session user. The method comes
// from XDG_CURRENT_DESKTOP; every desktop is reached through its own command-line
// tool, run with an argument vector (never a shell).

#include <optional>
#include <string>
#include <string_view>

#include "wyq_common/error.h"

namespace platform::linux {

enum class WallpaperDesktop { Gnome, Cinnamon, Mate, Kde, Xfce, Lxde, Deepin };

// The desktop whose method applies: the first ":"-separated entry that names a
// known desktop, ignoring letter case. None for an unset or unknown desktop.
std::optional<WallpaperDesktop> wallpaper_desktop_for(const char* xdg_current_desktop);

// The current picture (a URI or a path, as the desktop stores it; empty for a
// plain colour). An unsupported desktop or a failing command is an error.
wyq_common::Result<std::string> get_wallpaper();
// Sets the picture; the empty text leaves a plain colour.
wyq_common::Result<void> set_wallpaper(const std::string& picture);

// The dark-variant picture: only where XDG_CURRENT_DESKTOP contains "GNOME", and
// none when the desktop has no such setting.
std::optional<std::string> get_dark_wallpaper();
// Fails on a desktop without a dark variant.
wyq_common::Result<void> set_dark_wallpaper(const std::string& picture);

// The text forms the tools read and print.
// A GVariant string as gsettings prints it ('…' or "…", escapes undone).
wyq_common::Result<std::string> parse_gvariant_string(std::string_view printed);
// The GVariant text of a string, for gsettings set.
std::string gvariant_string_literal(std::string_view value);
// A string literal for a desktop script: nothing in `value` can end it.
std::string script_string_literal(std::string_view value);

}  // namespace platform::linux
