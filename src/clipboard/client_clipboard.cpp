// The client clipboard thread: listener changes of the local clipboard go to the
// peer of the session that started it.

#include "clipboard/client_clipboard.h"

#include <cstdint>
#include <mutex>

#include "clipboard/clipboard.h"
#include "clipboard/clipboard_listener.h"
#include "clipboard/session_sync.h"
#include "platform/thread.h"
#include "wyq_common/log.h"

namespace clipboard {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::client";
constexpr const char* kSubscriber = "client-clipboard";
constexpr std::chrono::milliseconds kEventWait{333};

// `generation` tells a thread from the one a later start put in its place: a
// thread that is still winding down must neither go on nor clear the new one's flag.
struct ClientClipboardState {
  std::mutex mu;
  bool running = false;
  uint64_t generation = 0;
};
ClientClipboardState& state() {
  static auto* s = new ClientClipboardState;
  return *s;
}

bool still_current(uint64_t generation) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.running && s.generation == generation;
}

// The message to send for one change, or nothing.
std::optional<message::Message> local_change(const ClipboardSessionContext& ctx,
                                             std::unique_ptr<clipboard::ClipboardContext>& slot) {
  if (!ctx.allowed || !ctx.allowed()) return std::nullopt;
  auto read = clipboard::read_clipboard_message(slot, false);
  if (!read) return std::nullopt;
  if (read->message.union_case() == message::Message::UnionCase::kMultiClipboards && ctx.peer) {
    if (auto peer = ctx.peer()) {
      if (auto single = clipboard::single_clipboard_for_old_peer(peer->first, peer->second, read->list))
        return single;
    }
  }
  return std::move(read->message);
}

void client_clipboard_loop(clipboard::EventReceiver events, ClipboardReadySignal ready, ClipboardSessionContext ctx,
                           uint64_t generation) {
  ready.notify();
  std::unique_ptr<clipboard::ClipboardContext> slot;
  using Turn = clipboard::EventReceiver::Turn::Kind;
  while (still_current(generation)) {
    const auto turn = events.next_turn(kEventWait);
    if (turn.kind == Turn::Quiet) continue;
    if (turn.kind == Turn::Failed) WLOG_ERROR("Clipboard listener stopped with error: {}", turn.error);
    if (turn.kind != Turn::Changed) break;
    if (!still_current(generation)) break;
    if (auto msg = local_change(ctx, slot)) ctx.send(std::move(*msg));
  }
  WLOG_INFO("Stop client clipboard loop");
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    if (s.generation == generation) s.running = false;
  }
}

}  // namespace

ClipboardReadySignal::ClipboardReadySignal(uint64_t owner)
    : core_(std::make_shared<channel::Signal>(channel::Signal::Reset::Latched)), owner_(owner) {}

bool ClipboardReadySignal::wait_for(std::chrono::milliseconds timeout) const { return core_->wait_for(timeout); }

void ClipboardReadySignal::notify() const { core_->notify(); }

std::optional<ClipboardReadySignal> start_client_clipboard(ClipboardSessionContext ctx) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (s.running) return std::nullopt;
  clipboard::EventReceiver events;
  if (auto r = clipboard::clipboard_listener::subscribe(kSubscriber, events.sender()); !r) {
    WLOG_ERROR("Failed to subscribe clipboard listener: {}", r.error().message);
    return std::nullopt;
  }
  s.running = true;
  const uint64_t generation = ++s.generation;
  ClipboardReadySignal ready(generation);
  WLOG_INFO("Start client clipboard loop");
  platform::spawn_detached_thread(
      [events = std::move(events), ready, ctx = std::move(ctx), generation]() mutable {
        client_clipboard_loop(std::move(events), std::move(ready), std::move(ctx), generation);
      });
  return ready;
}

void stop_client_clipboard(std::optional<uint64_t> owner) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (owner && (*owner != s.generation || !s.running)) return;
  clipboard::clipboard_listener::unsubscribe(kSubscriber);
  s.running = false;
}

bool client_clipboard_running() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.running;
}

}  // namespace clipboard
