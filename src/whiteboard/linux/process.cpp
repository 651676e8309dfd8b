/*
 * Runs the overlay process from start to end: it settles which X server to use, opens the loop,
 * starts the IPC thread on the loop's proxy and passes the loop's notifications to handle_event.
 * The environment is changed before X11Loop::open reads DISPLAY and before that thread starts.
 * Without a loop or a context run gives up, while a missing font is only logged.
 */
#include "whiteboard/linux/process.h"

#include <unistd.h>

#include <cstdlib>
#include <variant>

#include "kestrel/capture/display.h"
#include "platform/session.h"
#include "whiteboard/linux/font.h"
#include "whiteboard/linux/x11_loop.h"
#include "whiteboard/loop_proxy.h"
#include "whiteboard/server.h"
#include "wyq_common/log.h"

namespace whiteboard {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::whiteboard::linux";

// Asked once and kept, so the environment changes in run cannot alter a later answer.
bool is_x11_session() {
  static const bool x11 = platform::linux::detect_display_server() != "wayland";
  return x11;
}

bool set_and_not_empty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

wyq_common::Result<std::vector<linux::DisplayRect>> linux::desktop_displays() {
  // The monitors of the X server the window goes to: on a Wayland session the
  // Xwayland's, not the screen-cast streams (this process has no such session).
  auto displays = kestrel::common::enumerate_x11_displays();
  if (!displays) return wyq_common::make_error(displays.error().message);
  std::vector<linux::DisplayRect> out;
  for (const auto& d : *displays) {
    // An entry is a variant; the generic lambda copies the four numbers from whichever alternative
    // it holds.
    std::visit(
        [&](const auto& v) {
          out.push_back({static_cast<int32_t>(v.x), static_cast<int32_t>(v.y), static_cast<uint32_t>(v.width),
                         static_cast<uint32_t>(v.height)});
        },
        d);
  }
  return out;
}

void run() {
  if (!is_x11_session()) {
    // Only this user's own Xwayland: another user's server is not ours to draw on.
    auto display = platform::linux::xwayland_display_of_user(::getuid());
    if (!display) return;
    ::setenv("DISPLAY", display->c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
  }
  // A Wayland connection could never give a click-through window.
  if (set_and_not_empty("WAYLAND_DISPLAY") || set_and_not_empty("WAYLAND_SOCKET")) {
    WLOG_ERROR("Failed to create event loop: {}", "a Wayland connection cannot give a click-through window");
    return;
  }
  auto loop = linux::X11Loop::open();
  if (!loop) {
    WLOG_ERROR("Failed to create event loop: {}", loop.error().what());
    return;
  }
  // Events posted before the loop runs wait in its mailbox and are handled after Resumed.
  server::StopSender stop = server::start_ipc_thread((*loop)->proxy());

  linux::WhiteboardApp app;
  auto context = (*loop)->make_context();
  if (!context) {
    WLOG_ERROR("Failed to create whiteboard application: Failed to create context: {}", context.error().what());
    (void)stop.push(std::monostate{});
    return;
  }
  app.context = std::move(*context);
  if (auto font = linux::load_font()) {
    app.font = std::move(*font);
  } else {
    WLOG_ERROR("Failed to create font face: {}", font.error().what());
  }
  // Stored, not called: the displays are listed when Resumed creates the window.
  app.displays = linux::desktop_displays;

  auto ran = (*loop)->run([&app](linux::Notification&& n, linux::RunningLoop& running) {
    linux::handle_event(app, std::move(n), running);
  });
  // The loop goes while app still holds its windows. Its destructor marks the mailbox as ended, so
  // later posts are refused, and the windows and surfaces keep the connection open until app is
  // destroyed.
  loop->reset();
  if (!ran) {
    WLOG_ERROR("Failed to run app: {}", ran.error().what());
    (void)stop.push(std::monostate{});
  }
}

}  // namespace whiteboard
