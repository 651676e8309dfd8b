// The service tray's start and its loop handler.

#include "tray/tray.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/identity/app.h"
#include "common/identity/processes.h"
#include "lang/lang.h"
#include "platform/install_service.h"
#include "platform/processes.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"

namespace tray {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::tray";
// A tray icon file is small; anything bigger is not read.
constexpr std::uintmax_t kMaxIconFile = 8u << 20;

std::optional<std::vector<uint8_t>> read_small_file(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxIconFile) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> bytes(size);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(size))) return std::nullopt;
  return bytes;
}

void reap(std::vector<pid_t>& children) {
  std::erase_if(children, [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; });
}

}  // namespace

bool option_set(std::string_view value) { return value == "Y"; }

std::optional<webview::Image> load_icon_file(const std::string& exe_dir) {
  if (exe_dir.empty()) return std::nullopt;
  auto bytes = read_small_file(std::filesystem::path(exe_dir) / kIconFile);
  if (!bytes) return std::nullopt;
  return webview::decode_png(*bytes);
}

std::vector<webview::MenuItem> Menu::items() const {
  std::vector<webview::MenuItem> out{open};
  if (stop) out.push_back(*stop);
  return out;
}

Menu build_menu(bool hide_stop_service, const Translate& translate) {
  Menu m;
  if (!hide_stop_service) m.stop = webview::new_menu_item(translate("Stop service"));
  m.open = webview::new_menu_item(translate("Open"));
  return m;
}

void on_loop_event(LoopState& state, webview::LoopEvent event, webview::ControlFlow& flow) {
  flow.wait_until(state.seams.now() + kWakeInterval);
  reap(state.children);
  if (event == webview::LoopEvent::Start) {
    webview::TrayOptions o;
    o.id = "service";
    o.icon = state.icon;
    o.tooltip = state.tooltip;
    o.menu = state.menu.items();
    auto icon = state.seams.create_tray(std::move(o));
    if (icon) {
      state.slot->set(std::move(*icon));
    } else {
      WLOG_ERROR("Failed to create tray icon: {}", icon.error().message);
    }
  }
  if (auto id = state.seams.next_menu_event()) {
    if (state.menu.stop && *id == state.menu.stop->id) {
      if (!state.seams.uninstall_service()) flow.exit(0);
    } else if (*id == state.menu.open.id) {
      if (auto child = state.seams.open()) state.children.push_back(*child);
    }
  }
  (void)state.seams.next_tray_event();
}

void start_tray() {
  if (option_set(common::get_builtin_option("hide-tray"))) return;

  std::optional<webview::Image> file_icon;
  if (auto exe = platform::current_exe()) {
    file_icon = load_icon_file(std::filesystem::path(*exe).parent_path().string());
  }
  auto builtin = decode_ico(builtin_icon());
  if (!builtin) {
    WLOG_DEBUG("Failed to open icon path: {}", builtin.error().message);
    return;
  }

  auto loop = webview::gtk::create_event_loop();
  if (!loop) {
    // Nothing can be shown: say so and do not end as if the tray had run.
    std::fprintf(stderr, "The tray cannot start: %s\n", loop.error().message.c_str());
    WLOG_ERROR("The tray cannot start: {}", loop.error().message);
    std::fflush(stdout);
    std::exit(1);
  }

  LoopState state;
  state.icon = file_icon ? std::move(*file_icon) : std::move(*builtin);
  state.tooltip = wyq_common::config::get_app_name() + " " + lang::translate("Service is running");
  state.menu = build_menu(option_set(common::get_builtin_option("hide-stop-service")),
                          [](std::string key) { return lang::translate(std::move(key)); });
  webview::EventLoop& l = **loop;
  state.seams = Seams{
      .create_tray = [&l](webview::TrayOptions o) { return l.create_tray(std::move(o)); },
      .next_menu_event = [] { return webview::try_receive_menu_event(); },
      .next_tray_event = [] { return webview::try_receive_tray_event(); },
      .uninstall_service = [] { return platform::linux::uninstall_service(common::service_install_hooks(), false); },
      .open = []() -> std::optional<pid_t> {
        auto child = common::spawn_self({});
        if (!child) return std::nullopt;
        return *child;
      },
      .now = [] { return std::chrono::steady_clock::now(); },
  };
  const int code = l.run([&state](webview::LoopEvent e, webview::ControlFlow& f) { on_loop_event(state, e, f); });
  wyq_common::config::wait_for_pending_saves();
  std::fflush(stdout);
  std::exit(code);
}

}  // namespace tray
