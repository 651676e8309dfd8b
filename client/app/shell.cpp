#include "shell.h"

#include <optional>
#include <utility>

#include "app_context.h"
#include "desktop.h"
#include "entry.h"
#include "headless_cm.h"
#include "pellam_assets/assets.h"
#include "viewer_window.h"

namespace shell {
namespace {

std::optional<main::AppContext>& context() {
  static std::optional<main::AppContext> c;
  return c;
}

main::DesktopMode desktop_mode(entry::DesktopMode m) {
  switch (m) {
    case entry::DesktopMode::Tray: return main::DesktopMode::Tray;
    case entry::DesktopMode::Cm: return main::DesktopMode::Cm;
    case entry::DesktopMode::Main: break;
  }
  return main::DesktopMode::Main;
}

}  // namespace

entry::ShellHooks hooks() {
  entry::ShellHooks hooks;
  hooks.prepare = []() -> wyq_common::Result<void> {
    auto built = main::app_context_on_own_thread(pellam_assets::embedded());
    if (!built) return std::unexpected(built.error());
    context() = std::move(*built);
    return {};
  };
  hooks.run = [](entry::DesktopMode mode, const std::vector<std::string>& args) {
    // Scripts and tests play the connection manager's page over standard input.
    if (mode == entry::DesktopMode::Cm && main::headless_cm_selected()) return main::run_cm_window();
    return main::run_desktop(desktop_mode(mode), *context(), args);
  };
  hooks.viewer = [](const entry::ViewerStart& start, const std::vector<std::string>& args) {
    return viewer::open_viewer(start.product, start.peer_id, {start.switch_sides, start.secret}, *context(), args);
  };
  hooks.spare_viewer = [](const std::string& product, const std::vector<std::string>& args) {
    return viewer::open_spare_viewer(product, *context(), args);
  };
  return hooks;
}

}  // namespace shell
