#pragma once

// The GTK and WebKit half of the framework is a module of its own, loaded on the
// first call that needs it: linking WebKit costs every process that starts the
// program tens of milliseconds, and only the window and tray roles use it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "webview/webview.h"

namespace webview::detail {

// Beside the program's executable.
inline constexpr const char* kModuleFile = "libpellamtarnovel_webview.so";
inline constexpr const char* kModuleEntry = "pt_webview_module";

// Raised whenever the table or the types it passes change shape.
inline constexpr uint32_t kModuleAbi = 3;

struct ModuleTable {
  uint32_t abi;
  // Sizes of the records that cross, against a module of another build.
  size_t app_options_size;
  size_t tray_options_size;
  size_t window_options_size;
  wyq_common::Result<std::shared_ptr<App>> (*create_app)(AppOptions options);
  wyq_common::Result<std::unique_ptr<EventLoop>> (*create_event_loop)();
  std::optional<std::string> (*try_receive_menu_event)();
  std::optional<TrayEvent> (*try_receive_tray_event)();
  std::optional<Image> (*decode_png)(std::span<const uint8_t> bytes);
};

inline ModuleTable table_of_this_build() {
  return ModuleTable{
      kModuleAbi, sizeof(AppOptions), sizeof(TrayOptions), sizeof(WindowOptions), nullptr, nullptr, nullptr, nullptr,
      nullptr};
}

}  // namespace webview::detail
