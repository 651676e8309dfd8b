#include "desktop.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>

#include "brand.h"
#include "channel/slot.h"
#include "cm_events.h"
#include "commands.h"
#include "common/identity/build_settings.h"
#include "ipc/pa.h"
#include "platform/appimage.h"
#include "platform/thread.h"
#include "spare_viewer.h"
#include "ui_cm_interface/quit.h"
#include "ui_cm_interface/start.h"
#include "wyq_common/base64.h"

namespace main {
namespace {

using nlohmann::json;

constexpr std::string_view kPngDataPrefix = "data:image/png;base64,";

// The cm events' window requests, carried by the framework to the main thread.
class AppCmWindow final : public CmWindow {
 public:
  AppCmWindow(std::shared_ptr<webview::App> app, std::string label, std::shared_ptr<webview::TrayIcon> tray,
              std::string title)
      : app_(std::move(app)), label_(std::move(label)), tray_(std::move(tray)), title_(std::move(title)) {}
  bool exists() const override { return app_->window(label_) != nullptr; }
  void show() override {
    with([](webview::Window& w) { w.show(); });
  }
  void unminimize() override {
    with([](webview::Window& w) { w.unminimize(); });
  }
  void set_always_on_top(bool on) override {
    with([on](webview::Window& w) { w.set_always_on_top(on); });
  }
  void set_focus() override {
    with([](webview::Window& w) { w.set_focus(); });
  }
  void request_attention() override {
    with([](webview::Window& w) { w.request_attention(); });
  }
  // Minimised only where the person still finds the window, or the tray shows that the
  // program runs: a session must never go on out of sight. Decided on the main thread,
  // where the desktop is asked.
  void minimize() override {
    app_->post([app = app_, label = label_, tray = tray_] {
      auto w = app->window(label);
      if (!w) return;
      if ((tray && tray->shown()) || app->minimised_windows_listed()) {
        w->minimize();
      } else {
        w->show();
        w->unminimize();
      }
    });
  }
  void close() override {
    with([](webview::Window& w) { w.close(); });
  }
  void show_session(bool running) override {
    if (!tray_) return;
    std::string text = running ? title_ + " · " + std::string(kSessionRunning) : title_;
    app_->post([tray = tray_, text = std::move(text)] { tray->set_tooltip(text); });
  }

 private:
  template <typename F>
  void with(F f) {
    if (auto w = app_->window(label_)) f(*w);
  }
  std::shared_ptr<webview::App> app_;
  std::string label_;
  std::shared_ptr<webview::TrayIcon> tray_;
  std::string title_;
};

std::optional<webview::Image> brand_logo_image(const json& brand) {
  auto png = brand_logo_png(brand);
  if (!png) return std::nullopt;
  return webview::decode_png(*png);
}

std::shared_ptr<webview::TrayIcon>& tray_slot() {
  static std::shared_ptr<webview::TrayIcon> tray;
  return tray;
}

void start_real_listeners(const std::shared_ptr<webview::App>& app, const std::string& label, bool cm) {
  platform::spawn_detached_thread([] { ipc::start_pa_blocking(); });
  set_cm_emitter(label, std::make_shared<AppCmWindow>(app, label, tray_slot(), window_title(brand::BRAND())),
                 [app](const json& event) { app->emit("cm", event); });
  // The connection manager's own quit ends the window process; the main window keeps trying.
  if (cm) ui_cm_interface::set_quit_hook([app] { app->exit(0); });
  const auto on_failure = cm ? ui_cm_interface::OnListenerFailure::Quit : ui_cm_interface::OnListenerFailure::Retry;
  platform::spawn_detached_thread(
      [on_failure] { (void)ui_cm_interface::start_ipc_thread(cm_event_sink(), on_failure); });
}

// Hands the single-instance callback the application once it exists.
using AppSlot = channel::Slot<std::shared_ptr<webview::App>>;

int start_failed(const std::string& error) {
  std::fprintf(stderr, "avvio del client: %s\n", error.c_str());
  return 1;
}

}  // namespace

std::string window_title(const json& brand) {
  if (brand.is_object()) {
    auto it = brand.find("name");
    if (it != brand.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return std::string(kProductName);
}

webview::WindowOptions window_options(const Modes& modes, const json& brand) {
  webview::WindowOptions o;
  o.label = modes.cm ? "cm" : "main";
  o.url = modes.cm ? "index.html#cm" : "index.html";
  o.title = window_title(brand);
  o.width = modes.cm ? 400 : 780;
  o.height = modes.cm ? 600 : 560;
  o.min_width = modes.cm ? 360 : 560;
  o.min_height = modes.cm ? 440 : 420;
  o.centered = true;
  o.visible = !modes.start_hidden;
  return o;
}

std::optional<LogicalSize> clamped_size(LogicalSize initial, const webview::Monitor& monitor) {
  const double avail_w = monitor.width / monitor.scale - kClampMarginWidth;
  const double avail_h = monitor.height / monitor.scale - kClampMarginHeight;
  // A value that is not a number keeps that dimension as it is.
  LogicalSize fit = initial;
  if (!std::isnan(avail_w) && avail_w < initial.width) fit.width = avail_w;
  if (!std::isnan(avail_h) && avail_h < initial.height) fit.height = avail_h;
  if (fit == initial) return std::nullopt;
  return fit;
}

std::optional<std::vector<uint8_t>> brand_logo_png(const json& brand) {
  if (!brand.is_object()) return std::nullopt;
  auto it = brand.find("logo");
  if (it == brand.end() || !it->is_string()) return std::nullopt;
  const std::string_view logo = it->get_ref<const std::string&>();
  if (!logo.starts_with(kPngDataPrefix)) return std::nullopt;
  return wyq_common::base64_decode(logo.substr(kPngDataPrefix.size()));
}

wyq_common::Result<void> setup(const Modes& modes, webview::App& app, const SetupEnv& env) {
  const auto options = window_options(modes, env.brand);
  auto window = app.create_window(options);
  if (!window) return std::unexpected(window.error());
  auto& w = **window;
  if (auto monitor = w.current_monitor()) {
    if (auto fit = clamped_size({options.width, options.height}, *monitor)) {
      w.set_size(fit->width, fit->height);
      w.center();
    }
  }
  if (!modes.cm) {
    if (auto r = create_tray(app, env.brand, env.default_icon); !r) return r;
  }
  if (env.start_listeners) env.start_listeners(options.label);
  if (auto icon = brand_logo_image(env.brand)) w.set_icon(*icon);
  if (modes.cm) w.set_always_on_top(true);
  return {};
}

void on_window_event(webview::Window& window, webview::WindowEvent& event) {
  if (event.kind != webview::WindowEvent::Kind::CloseRequested || window.label() != "main") return;
  // The main window only hides: the tray and a second launch bring it back.
  event.prevent_close = true;
  window.hide();
}

wyq_common::Result<void> create_tray(webview::App& app, const json& brand,
                                     const std::optional<webview::Image>& default_icon) {
  webview::TrayOptions o;
  o.id = "main";
  o.tooltip = window_title(brand);
  o.menu = {{"open", "Apri", true}, {"quit", "Esci", true}};
  o.icon = brand_logo_image(brand);
  if (!o.icon) o.icon = default_icon;
  o.menu_on_left_click = false;
  o.on_menu = [&app](const std::string& id) { on_tray_menu_event(app, id); };
  o.on_event = [&app](const webview::TrayEvent& e) { on_tray_icon_event(app, e); };
  auto tray = app.create_tray(std::move(o));
  if (!tray) return std::unexpected(tray.error());
  tray_slot() = std::move(*tray);
  return {};
}

void on_tray_menu_event(webview::App& app, const std::string& item_id) {
  if (item_id == "open") {
    show_main_window(app);
  } else if (item_id == "quit") {
    app.exit(0);
  }
}

void on_tray_icon_event(webview::App& app, const webview::TrayEvent& event) {
  if (event.kind == webview::TrayEvent::Kind::Click && event.button == webview::TrayEvent::Button::Left &&
      event.state == webview::TrayEvent::State::Up) {
    show_main_window(app);
  }
}

void show_main_window(webview::App& app) {
  auto w = app.window("main");
  if (!w) return;
  w->show();
  w->unminimize();
  w->set_focus();
}

void on_second_instance(webview::App& app, const std::vector<std::string>& args, const std::string&) {
  for (const auto& a : args) {
    if (a == "--tray") return;
  }
  show_main_window(app);
}

wyq_common::Result<std::string> is_appimage() { return platform::own_image_path(); }

bool automation_allowed(bool test_keyed, const std::vector<std::string>& args, bool inspector) {
  if (!test_keyed) return false;
  if (inspector) return true;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--automation") return true;
  }
  return false;
}

int run_desktop(DesktopMode mode, const AppContext& context, const std::vector<std::string>& args) {
  const Modes modes{mode == DesktopMode::Cm, mode == DesktopMode::Tray};
  auto slot = std::make_shared<AppSlot>();
  if (!modes.cm) {
    const bool handed_over = webview::hand_over_or_listen(context.config.identifier, args,
                                                          [slot](std::vector<std::string> later, std::string cwd) {
                                                            if (auto app = slot->get())
                                                              on_second_instance(*app, later, cwd);
                                                          });
    if (handed_over) return 0;
  }
  auto env = std::make_shared<CommandEnv>();
  webview::AppOptions o;
  o.identifier = context.config.identifier;
  o.assets = context.assets;
  o.grants = context.grants;
  o.default_icon = context.default_icon;
  o.on_command = [slot, env](const webview::CallPtr& call) {
    auto app = slot->get();
    return app && invoke_handler(*app, call, *env);
  };
  o.on_window_event = on_window_event;
  // The main window, the connection manager and the tray draw no video.
  o.dmabuf_renderer = false;
  const char* inspector = std::getenv("WEBKIT_INSPECTOR_SERVER");
  o.automation = automation_allowed(build_settings::test_keyed(), args, inspector && *inspector);
  auto created = webview::gtk::create_app(std::move(o));
  if (!created) return start_failed(created.error().message);
  std::shared_ptr<webview::App> app = *created;
  *env = real_command_env(*app);
  env->tray_shown = [] {
    const auto& tray = tray_slot();
    return tray && tray->shown();
  };
  slot->set(app);
  SetupEnv setup_env{brand::BRAND(), context.default_icon,
                     [app, cm = modes.cm](const std::string& label) { start_real_listeners(app, label, cm); }};
  if (auto r = setup(modes, *app, setup_env); !r) return start_failed(r.error().message);
  // The main window's "Connetti" finds a viewer ready; after the window's own start.
  if (mode == DesktopMode::Main && env->hand_to_spare) {
    if (auto exe = env->current_exe()) start_spare_later(*exe, kSpareDelay);
  }
  return app->run();
}

}  // namespace main
