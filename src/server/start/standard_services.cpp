// The services every server record starts with.

#include "server/start/standard_services.h"

#include "media/audio_service.h"
#include "server/core/process_flags.h"
#include "server/desktop/clipboard_service.h"
#include "server/display/display_probes.h"
#include "server/display/display_service.h"
#include "server/input/cursor_service.h"
#include "server/input/held_keys.h"
#include "server/input/uinput/client.h"

namespace server {

ServerPtr new_server(input_service::InputStatePtr input, display_service::DisplayServiceStatePtr displays,
                     display_service::LayoutRecordsPtr layouts) {
  auto on_cursor_reset = [input](bool force) { input_service::fix_key_down_timeout(*input, force); };
  return new_server(StandardServices{.input = std::move(input),
                                     .displays = std::move(displays),
                                     .layouts = std::move(layouts),
                                     .window_focus = IS_X11(),
                                     .on_cursor_reset = std::move(on_cursor_reset),
                                     .mouse_range_update = input_service::update_uinput_mouse_range});
}

ServerPtr new_server(StandardServices settings) {
  auto server = std::make_shared<Server>();
  server->add_service(media::audio_service::new_service());
  server->add_service(display_service::start_service(
      settings.displays, display_service::layout_check_with(settings.layouts, settings.mouse_range_update)));
  server->add_service(clipboard_service::new_service(settings.input));
  server->add_service(
      input_service::start_cursor_service(settings.input, {}, steady_thread_clock(), settings.on_cursor_reset));
  server->add_service(input_service::start_pos_service(settings.input));
  if (settings.window_focus) {
    auto state = std::make_shared<ConnServiceState>("window_focus", false);
    auto last = std::make_shared<int32_t>(0);
    // A probe the test gives stays its own; the X11 one keeps the server's list.
    const std::shared_ptr<FocusProbe> probe =
        settings.focus_probe ? std::shared_ptr<FocusProbe>(std::shared_ptr<void>(), settings.focus_probe)
                             : display_service::new_x11_focus_probe(settings.displays);
    std::weak_ptr<ConnServiceState> weak = state;
    PeriodicStep step{
        [weak, last, probe] {
          if (auto s = weak.lock()) window_focus_step(*s, *last, *probe);
        },
        [last] { *last = kNoFocusDisplay; }};
    state->set_thread(spawn_service_thread(
        [state, step = std::move(step)]() mutable { run_periodic(state, kWindowFocusInterval, std::move(step)); }));
    server->add_service(std::make_unique<ServiceHandle<ConnSubscriber>>(std::move(state)));
  }
  return server;
}

}  // namespace server
