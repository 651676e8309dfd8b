// The clipboard service of the controlled side.

#include "server/desktop/clipboard_service.h"

#include "clipboard/clipboard.h"
#include "clipboard/clipboard_listener.h"
#include "server/input/input_paste.h"
#include "server/input/input_state.h"
#include "server/core/service_thread.h"
#include "wyq_common/log.h"

namespace server::clipboard_service {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::clipboard_service";

bool holds_recent_injection(input_service::InputState& input, const message::Message& msg) {
  using Case = message::Message::UnionCase;
  if (msg.union_case() == Case::kClipboard) return input_service::is_recent_clipboard_injection(input, msg.clipboard());
  if (msg.union_case() == Case::kMultiClipboards) {
    for (const auto& c : msg.multi_clipboards().clipboards) {
      if (input_service::is_recent_clipboard_injection(input, c)) return true;
    }
  }
  return false;
}

}  // namespace

wyq_common::Result<void> run(const std::shared_ptr<ConnServiceState>& state, input_service::InputState& input) {
  clipboard::EventReceiver events;
  auto ctx = clipboard::new_clipboard_context_with_retry();
  if (!ctx) return std::unexpected(ctx.error());
  std::unique_ptr<clipboard::ClipboardContext> slot = std::move(*ctx);
  const std::string name(kName);
  if (auto r = clipboard::clipboard_listener::subscribe(name, events.sender()); !r) return r;

  using Turn = clipboard::EventReceiver::Turn::Kind;
  while (state->is_active_with_subscribers()) {
    const auto turn = events.next_turn(kEventWait);
    if (turn.kind == Turn::Quiet) {
      // A listener whose thread ended (no X display, the X server went away) sends
      // nothing more: end with an error so that the next run starts a fresh one.
      if (!clipboard::listener_running()) return wyq_common::make_error("Clipboard listener is not running");
      continue;
    }
    if (turn.kind == Turn::Failed) return wyq_common::make_error("Clipboard listener stopped with error: " + turn.error);
    if (turn.kind == Turn::Ended) break;
    auto read = clipboard::read_clipboard_message(slot, false);
    if (!read) continue;
    if (holds_recent_injection(input, read->message)) {
      WLOG_DEBUG("Skip clipboard sync for recent Wayland keyboard injection");
      continue;
    }
    state->send_shared(std::make_shared<const message::Message>(std::move(read->message)));
  }
  clipboard::clipboard_listener::unsubscribe(name);
  return {};
}

std::unique_ptr<Service> new_service(input_service::InputStatePtr input) {
  auto state = std::make_shared<ConnServiceState>(std::string(kName), false);
  std::weak_ptr<ConnServiceState> weak = state;
  state->set_thread(spawn_service_thread([weak, input = std::move(input)] {
    if (auto s = weak.lock()) {
      run_video_service_thread(std::move(s),
                               [&input](std::shared_ptr<ConnServiceState> st) { return run(st, *input); });
    }
    // A run that ended with an error left its subscription for the next run; with
    // the service gone, it must not keep the listener alive.
    clipboard::clipboard_listener::unsubscribe(std::string(kName));
  }));
  return std::make_unique<ServiceHandle<ConnSubscriber>>(std::move(state));
}

}  // namespace server::clipboard_service
