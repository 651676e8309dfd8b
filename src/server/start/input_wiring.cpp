#include "server/start/input_wiring.h"

#include <mutex>

#include "platform/crash.h"
#include "server/connection/connection.h"
#include "server/input/held_keys.h"
#include "server/input/input_state.h"
#include "server/input/input_thread.h"
#include "server/input/key_handler.h"
#include "server/input/uinput/layout/cache.h"

namespace server {

ConnectionHooks input_connection_hooks(const input_service::InputStatePtr& input,
                                       const display_service::DisplayServiceStatePtr& displays,
                                       const display_service::LayoutRecordsPtr& layouts) {
  // Typing through the virtual keyboard's layout gives a pending refresh a moment.
  const input_service::KeySeams keys{.layout_refresh_wait = uinput::layout::wait_for_layout_refresh};
  ConnectionHooks hooks;
  hooks.input = input;
  hooks.displays = displays;
  hooks.lock_screen = [keys, input] { input_service::lock_screen_with_keys(input, keys); };
  hooks.input_thread = [keys, input, displays, layouts](channel::MailboxReceiver<InputItem> rx, QueueSender tx) {
    input_service::input_thread(*input, {*displays, *layouts}, std::move(rx), std::move(tx), keys);
  };
  return hooks;
}

void install_input_wiring(const input_service::InputStatePtr& input) {
  input_service::start_held_key_sweep(input);
  static std::once_flag once;
  std::call_once(once, [] { platform::set_crash_callback(input_service::release_input_after_crash); });
}

}  // namespace server
