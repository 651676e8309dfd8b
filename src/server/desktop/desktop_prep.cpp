#include "server/desktop/desktop_prep.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "platform/wallpaper.h"
#include "text/duration.h"
#include "text/quote.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"

namespace server::desktop_prep {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::connection";

using wyq_common::Result;

// Saves the pictures and leaves a plain colour; the caller holds the slot's lock.
Result<platform::linux::WallpaperRemover> create_remover() {
  const auto start = std::chrono::steady_clock::now();
  auto old_path = platform::linux::get_wallpaper();
  if (!old_path) return std::unexpected(old_path.error());
  std::optional<std::string> old_path_dark = platform::linux::get_dark_wallpaper();
  if (old_path->empty() && (!old_path_dark || old_path_dark->empty())) {
    return wyq_common::make_error("already solid color");
  }
  if (auto set = platform::linux::set_wallpaper(""); !set) return std::unexpected(set.error());
  (void)platform::linux::set_dark_wallpaper("");
  WLOG_INFO("created wallpaper remover,  old_path: {}, old_path_dark: {}, elapsed: {}", *old_path,
            old_path_dark ? fmt::format("Some({})", text::debug_quoted(*old_path_dark)) : std::string("None"),
            text::short_duration(std::chrono::steady_clock::now() - start));
  return platform::linux::WallpaperRemover{std::move(*old_path), std::move(old_path_dark)};
}

void restore_at_exit() { restore_wallpaper(); }

}  // namespace

WallpaperRemoverSlot& WALLPAPER_REMOVER() {
  static auto* v = new WallpaperRemoverSlot;
  return *v;
}

void remove_wallpaper() {
  if (wyq_common::config::Config::get_option("allow-remove-wallpaper") != "Y") return;
  // Held while the commands run, so that concurrent logins wait and only the
  // first one saves the pictures.
  WALLPAPER_REMOVER().with([](std::optional<platform::linux::WallpaperRemover>& remover) {
    if (remover) return;
    auto created = create_remover();
    if (!created) {
      WLOG_INFO("create wallpaper remover failed: {}", created.error().message);
      return;
    }
    remover = std::move(*created);
  });
}

void restore_wallpaper() {
  WALLPAPER_REMOVER().with([](std::optional<platform::linux::WallpaperRemover>& remover) {
    if (!remover) return;
    remover->restore();
    remover.reset();
  });
}

void register_wallpaper_exit_handler() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(restore_at_exit); });
}

}  // namespace server::desktop_prep
