#pragma once

// The service's tray icon: a window-less process with an icon and a menu that
// opens the desktop application or stops and disables the system service.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "channel/slot.h"
#include "webview/webview.h"
#include "wyq_common/error.h"

namespace tray {

// A built-in switch is on only when its value is exactly "Y".
bool option_set(std::string_view value);

// The icon shown when the executable's folder holds none: one 32×32 image at
// 32 bits a pixel with its AND mask, 4286 bytes.
std::span<const uint8_t> builtin_icon();

// The largest image of an ICO container (BMP with its AND mask, or PNG) as RGBA.
wyq_common::Result<webview::Image> decode_ico(std::span<const uint8_t> bytes);

// Below the executable's folder; may be absent.
inline constexpr std::string_view kIconFile = "icons/tray-icon.png";
// The PNG at `kIconFile` below `exe_dir`; nothing when it is missing or broken.
std::optional<webview::Image> load_icon_file(const std::string& exe_dir);

struct Menu {
  webview::MenuItem open;
  std::optional<webview::MenuItem> stop;
  // "Open" first, then "Stop service" when there is one.
  std::vector<webview::MenuItem> items() const;
};
using Translate = std::function<std::string(std::string key)>;
Menu build_menu(bool hide_stop_service, const Translate& translate);

// Keeps the icon alive once it exists.
using IconSlot = channel::Slot<std::shared_ptr<webview::TrayIcon>>;

// What the loop's handler reaches outside itself.
struct Seams {
  std::function<wyq_common::Result<std::shared_ptr<webview::TrayIcon>>(webview::TrayOptions)> create_tray;
  std::function<std::optional<std::string>()> next_menu_event;
  std::function<std::optional<webview::TrayEvent>()> next_tray_event;
  // False when the system has no systemctl; a removal that worked ends the process.
  std::function<bool()> uninstall_service;
  // Starts the program with no arguments: its pid, or nothing when it did not start.
  std::function<std::optional<pid_t>()> open;
  std::function<std::chrono::steady_clock::time_point()> now;
};

inline constexpr auto kWakeInterval = std::chrono::milliseconds(100);

struct LoopState {
  webview::Image icon;
  std::string tooltip;
  Menu menu;
  std::shared_ptr<IconSlot> slot = std::make_shared<IconSlot>();
  Seams seams;
  // Programs started by "Open", reaped without waiting.
  std::vector<pid_t> children;
};

// The handler of every loop event, on the loop's thread.
void on_loop_event(LoopState& state, webview::LoopEvent event, webview::ControlFlow& flow);

// The "--tray" role after a set-aside switch. Returns when the tray is hidden by
// option or its built-in icon is unusable; without a display the process ends with
// status 1; once its loop runs, the process ends with the loop's code.
void start_tray();

}  // namespace tray
