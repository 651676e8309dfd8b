// The first step of every process: environment repair inside an AppImage tree,
// the application name, the server options, then the viewer, the tray or the
// dispatcher.

#include "entry.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brand.h"
#include "core_main.h"
#include "pellam_viewer/command_line.h"
#include "pellam_viewer/headless.h"
#include "platform/appimage.h"
#include "platform/processes.h"
#include "server/terminal/terminal_pty.h"
#include "text/strings.h"
#include "text/utf8.h"
#include "ui_interface/server_settings.h"
#include "ui_interface/status.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/init_log.h"

namespace entry {
namespace {

namespace fs = std::filesystem;
using wyq_common::config::Config;

std::string product_name() {
  const auto& b = brand::BRAND();
  if (b.is_object() && b.contains("name") && b["name"].is_string() && !b["name"].get<std::string>().empty()) {
    return b["name"].get<std::string>();
  }
  return "Pellam-Tarnovel";
}

// Deletes the image the updater replaced, left beside the running one.
void remove_update_leftover() {
  auto image = platform::own_image_path();
  // An empty APPIMAGE names no file: the name below would be relative to the cwd.
  if (!image || image->empty()) return;
  fs::path p(*image);
  std::string name = p.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    name += ".update-old";
  } else {
    name = name.substr(0, dot) + ".update-old";
  }
  std::error_code ec;
  fs::remove(p.parent_path() / name, ec);
}

[[noreturn]] void not_built(std::string_view what) {
  std::fprintf(stderr, "The %.*s is not available in this build yet\n", static_cast<int>(what.size()),
               what.data());
  std::exit(1);
}

// The viewer's secret: the password line, or the switch-sides identifier given
// on standard input ("-") or, from an older starter, on the command line.
int run_viewer(const ShellHooks& shell, const pellam_viewer::ViewerCommandLine& line, std::string product,
               const std::vector<std::string>& args) {
  // The window process dispatches before the dispatcher that starts every other
  // role's log; without this its session left no log at all.
  auto logger = wyq_common::init_log(std::string_view(args[1]).substr(2));
  ViewerStart start{std::move(product), line.peer_id, line.switch_sides, {}};
  if (!line.switch_sides || line.switch_uuid == pellam_viewer::kSwitchUuidOnStdin) {
    start.secret = pellam_viewer::read_password_line(std::cin);
  } else {
    start.secret = line.switch_uuid;
  }
  if (line.switch_sides && start.secret.empty()) {
    std::fprintf(stderr, "--switch_uuid -: no identifier on standard input\n");
    return 2;
  }
  // The viewer shows the service's state like the other window processes.
  ui_interface::init_global_worker();
  if (!shell.viewer) not_built("viewer");
  return shell.viewer(start, args);
}

// A viewer started ahead: it logs as the connect viewer it becomes.
int run_spare_viewer(const ShellHooks& shell, std::string product, const std::vector<std::string>& args) {
  auto logger = wyq_common::init_log("pellam-connect");
  ui_interface::init_global_worker();
  if (!shell.spare_viewer) not_built("viewer");
  return shell.spare_viewer(product, args);
}

}  // namespace

void seed_server_options(const std::optional<ui_interface::ServerSettings>& fixed) {
  if (fixed) {
    const std::pair<const char*, std::string> pairs[] = {{"custom-rendezvous-server", fixed->host},
                                                         {"key", fixed->key},
                                                         {"relay-server", fixed->relay},
                                                         {"api-server", fixed->api},
                                                         {"pellam-server-source", ""}};
    for (const auto& [k, v] : pairs) {
      if (Config::get_option(k) != v) Config::set_option(k, v);
    }
    return;
  }
  if (Config::get_option(std::string(ui_interface::kServerSourceOption)) == "user") return;
  for (auto k : ui_interface::kServerOptions) {
    if (!Config::get_option(k).empty()) Config::set_option(std::string(k), "");
  }
}

void reconcile_server_options(const nlohmann::json& brand) {
  auto builtin = brand::builtin_server_settings(brand);
  if (!builtin) return;
  const auto editable = brand.find("serverEditable");
  if (editable == brand.end() || *editable != true) return;
  // The user's own server stands; blanks of any script are no server.
  if (!text::trim_unicode_space(ui_interface::get_server_options().host).empty()) return;
  ui_interface::set_server_options(builtin->host, builtin->key, builtin->relay, builtin->api, builtin->kind);
}

int main(int argc, char** argv, const ShellHooks& shell) {
  // A terminal's login shell on its way: nothing else of the program may run first.
  if (argc >= 2 && std::string_view(argv[1]) == server::terminal_service::kLoginShellMode) {
    return server::terminal_service::run_login_shell(argc, argv);
  }
  platform::repair_appimage_environment();
  std::vector<std::string> args(argv, argv + argc);
  // The viewer roles dial at once: a new device id's save must not hold that back.
  if (pellam_viewer::viewer_command_line(args) || pellam_viewer::spare_command_line(args))
    wyq_common::config::save_generated_id_in_background(true);
  (void)brand::BRAND();
  auto fixed = brand::fixed_server_settings();
  wyq_common::config::set_app_name("PellamTarnovel");
  seed_server_options(fixed);

  // No mode is chosen on an argument that is not text.
  for (size_t i = 1; i < args.size(); ++i) {
    if (!text::is_valid_utf8(args[i])) {
      std::fprintf(stderr, "Argument %zu is not valid UTF-8\n", i);
      return 2;
    }
  }
  if (shell.prepare) {
    if (auto ready = shell.prepare(); !ready) {
      std::fprintf(stderr, "%s\n", ready.error().message.c_str());
      return 101;
    }
  }
  std::string product = product_name();
  size_t n = args.size();

  if (auto viewer = pellam_viewer::viewer_command_line(args)) {
    if (viewer->port_forward) return pellam_viewer::run_port_forward_viewer(viewer->peer_id, viewer->forward_args);
    // Scripts and tests drive a connect session over standard input instead.
    if (!viewer->switch_sides && pellam_viewer::headless_selected())
      return pellam_viewer::run_headless_viewer(viewer->peer_id);
    return run_viewer(shell, *viewer, std::move(product), args);
  }

  if (pellam_viewer::spare_command_line(args)) return run_spare_viewer(shell, std::move(product), args);

  bool tray = n >= 2 && args[1] == "--tray";
  bool cm = false;
  if (!tray) {
    auto result = core_main::core_main(args);
    if (!result) return 0;
    cm = !result->empty() && (*result)[0] == "--cm";
  }
  if (!cm) {
    remove_update_leftover();
    reconcile_server_options(brand::BRAND());
  }
  ui_interface::init_global_worker();
  if (!shell.run) not_built(cm ? "connection-manager window" : (tray ? "tray" : "desktop application"));
  return shell.run(cm ? DesktopMode::Cm : (tray ? DesktopMode::Tray : DesktopMode::Main), args);
}

}  // namespace entry
