#include "app_context.h"

#include <pthread.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

namespace main {

webview::Image default_window_icon() {
  // A filled disc in the product's blue with a lighter ring, on transparency.
  constexpr uint32_t kSide = 32;
  webview::Image icon{kSide, kSide, std::vector<uint8_t>(kSide * kSide * 4, 0)};
  for (uint32_t y = 0; y < kSide; ++y) {
    for (uint32_t x = 0; x < kSide; ++x) {
      const double dx = x + 0.5 - kSide / 2.0;
      const double dy = y + 0.5 - kSide / 2.0;
      const double r = std::sqrt(dx * dx + dy * dy);
      uint8_t* p = &icon.rgba[(y * kSide + x) * 4];
      if (r > 15.0) continue;
      const bool ring = r > 12.0;
      p[0] = ring ? 0x4d : 0x00;
      p[1] = ring ? 0x8d : 0x57;
      p[2] = ring ? 0xe0 : 0xb8;
      p[3] = 0xff;
    }
  }
  return icon;
}

webview::Grants command_grants() {
  // Listening, closing the own window, read-only window queries and the open dialog;
  // never retitling, resizing or the save and message dialogs.
  static const char* const kGranted[] = {
      "event.listen",
      "event.unlisten",
      "event.emit",
      "event.emit_to",
      "window.close",
      "window.title",
      "window.inner_size",
      "window.outer_size",
      "window.inner_position",
      "window.outer_position",
      "window.is_visible",
      "window.is_focused",
      "window.is_maximized",
      "window.is_minimized",
      "window.is_fullscreen",
      "window.current_monitor",
      "window.available_monitors",
      "window.scale_factor",
      "dialog.open",
  };
  webview::Grants grants;
  for (const char* c : kGranted) grants.commands[c] = {"cm", "main", "viewer"};
  return grants;
}

namespace {

SemVer parse_version(std::string_view v) {
  SemVer out;
  int* parts[] = {&out.major, &out.minor, &out.patch};
  const char* p = v.data();
  const char* end = v.data() + v.size();
  for (int* part : parts) {
    p = std::from_chars(p, end, *part).ptr;
    if (p != end && *p == '.') ++p;
  }
  return out;
}

}  // namespace

AppContext app_context(webview::Assets assets) {
  AppContext c;
  c.config = {std::string(kProductName),
              std::string(kShellVersion),
              std::string(kAppIdentifier),
              "http://127.0.0.1:1430/",
              "../dist",
              {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"}};
  c.package = {std::string(kProductName), parse_version(kShellVersion), "",
               "Client di assistenza remota Pellam-Tarnovel", "pellam-tarnovel-client"};
  c.default_icon = default_window_icon();
  c.assets = std::move(assets);
  c.grants = command_grants();
  return c;
}

wyq_common::Result<AppContext> app_context_on_own_thread(webview::Assets assets) {
  struct Job {
    webview::Assets assets;
    std::optional<AppContext> context;
    std::string error;
  } job{std::move(assets), std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kAppContextStack);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        try {
          j->context = app_context(std::move(j->assets));
        } catch (const std::exception& e) {
          j->error = e.what();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    return wyq_common::make_error(std::string("contesto dell'applicazione non costruito: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!job.context) return wyq_common::make_error("contesto dell'applicazione non costruito: " + job.error);
  return std::move(*job.context);
}

}  // namespace main
