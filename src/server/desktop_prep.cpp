#include "server/desktop_prep.h"

namespace server::desktop_prep {

WallpaperRemoverSlot& WALLPAPER_REMOVER() {
  static auto* v = new WallpaperRemoverSlot;
  return *v;
}
void remove_wallpaper() {}
void restore_wallpaper() {}
void register_wallpaper_exit_handler() {}

}  // namespace server::desktop_prep
