#pragma once

// The desktop while peers watch it: the wallpaper replaced by a plain colour and
// put back when the last session that needs it ends or the process exits.

#include <optional>

#include "channel/slot.h"
#include "platform/resolutions.h"

namespace server::desktop_prep {

using WallpaperRemoverSlot = channel::Slot<std::optional<platform::linux::WallpaperRemover>>;
WallpaperRemoverSlot& WALLPAPER_REMOVER();

// With "allow-remove-wallpaper" exactly "Y": saves the pictures and sets a plain
// colour once; later sessions leave the saved pictures as they are. Failures are
// logged ("create wallpaper remover failed: {}").
void remove_wallpaper();
// Puts the saved pictures back and empties the slot.
void restore_wallpaper();
// Registers, once per process, the exit handler that restores the wallpaper.
void register_wallpaper_exit_handler();

}  // namespace server::desktop_prep
