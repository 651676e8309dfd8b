#pragma once

// Output modes on X11 through xrandr, and putting the saved wallpaper back.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wyq_common/error.h"

namespace platform::linux {

// One screen mode; the caller turns it into the peer message.
struct Resolution {
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const Resolution&) const = default;
};

// The modes the output `name` supports, in xrandr's order, without duplicates;
// empty when anything fails.
std::vector<Resolution> display_resolutions(std::string_view name);

// The desktop picture operations in use; an empty one is the desktop wallpaper
// library's (platform/wallpaper.h), which is also the default.
struct WallpaperSetter {
  std::function<wyq_common::Result<void>(const std::string&)> set_picture;
  std::function<wyq_common::Result<void>(const std::string&)> set_dark_picture;
};
void set_wallpaper_setter(WallpaperSetter setter);

// The session user's wallpaper as it was before the session replaced it.
struct WallpaperRemover {
  std::string old_path;
  std::optional<std::string> old_path_dark;
  // Puts both pictures back; failures are only logged.
  void restore() const;
};

}  // namespace platform::linux

namespace platform {

// The largest side of a screen mode that is ever set.
inline constexpr int32_t kMaxScreenSide = 16384;
constexpr bool is_screen_size(int64_t width, int64_t height) {
  return width >= 1 && height >= 1 && width <= kMaxScreenSide && height <= kMaxScreenSide;
}

// Switches the output to the mode (a size refused by is_screen_size is an error); success means xrandr was started (or
// the mode is already the current one).
wyq_common::Result<void> change_resolution(std::string_view name, uint32_t width, uint32_t height);

}  // namespace platform
