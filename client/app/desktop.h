#pragma once

// The desktop application of the main, tray and connection-manager processes:
// its one window, fitted to the monitor, the tray of the main process, the
// listener threads every window process serves and the single-instance activation.
//
// Threads: setup, the window and tray handlers run on the framework's main
// thread; on_second_instance on the single-instance listener's; the "_pa" and
// "_cm" listeners on a detached thread each. No lock of its own.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_context.h"
#include "webview/webview.h"
#include "wyq_common/error.h"

namespace main {

struct Modes {
  bool cm = false;
  bool start_hidden = false;
};

// What the tray's title adds while someone is connected to this computer.
inline constexpr std::string_view kSessionRunning = "Sessione in corso";

inline constexpr double kClampMarginWidth = 24;
inline constexpr double kClampMarginHeight = 48;

// The brand's non-empty "name", else the product name.
std::string window_title(const nlohmann::json& brand);
webview::WindowOptions window_options(const Modes& modes, const nlohmann::json& brand);

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};
// The size that fits the monitor with the margins free; none when the initial one fits.
std::optional<LogicalSize> clamped_size(LogicalSize initial, const webview::Monitor& monitor);

// The bytes of the brand's "logo" when it is a PNG data address in strict Base64.
std::optional<std::vector<uint8_t>> brand_logo_png(const nlohmann::json& brand);

struct SetupEnv {
  nlohmann::json brand;
  std::optional<webview::Image> default_icon;
  // Starts the "_pa" and "_cm" listeners, the latter bound to this window label.
  std::function<void(const std::string& label)> start_listeners;
};

wyq_common::Result<void> setup(const Modes& modes, webview::App& app, const SetupEnv& env);
void on_window_event(webview::Window& window, webview::WindowEvent& event);

wyq_common::Result<void> create_tray(webview::App& app, const nlohmann::json& brand,
                                     const std::optional<webview::Image>& default_icon);
void on_tray_menu_event(webview::App& app, const std::string& item_id);
void on_tray_icon_event(webview::App& app, const webview::TrayEvent& event);
void show_main_window(webview::App& app);
void on_second_instance(webview::App& app, const std::vector<std::string>& args, const std::string& cwd);

// The program's own file ($APPIMAGE, also empty, else the executable) or the error's text.
wyq_common::Result<std::string> is_appimage();

// Test automation: only the test-keyed binary, and only when asked on the command line
// or when a driver's inspector address is in the environment.
bool automation_allowed(bool test_keyed, const std::vector<std::string>& args, bool inspector = false);

enum class DesktopMode { Main, Tray, Cm };
// Composes the application and runs it; the process's exit status.
int run_desktop(DesktopMode mode, const AppContext& context, const std::vector<std::string>& args);

}  // namespace main
