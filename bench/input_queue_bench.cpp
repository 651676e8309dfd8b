// A peer key event from a connection's input queue to the XI2 raw event, through
// the input thread and the key handler, beside the simulator's own key_down and
// key_up from the sending thread, on a private Xvfb at 1000 events/s.

#include "channel/mailbox.h"
#include "server/input/input_item.h"
#include "server/input/input_state.h"
#include "server/input/input_thread.h"
#include "server/core/queues.h"

// Xlib's macros come after the peer-schema headers.
#include "key_latency.h"
#include "xvfb.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "marlow/marlow.h"

using Clock = std::chrono::steady_clock;

int main() {
  test_support::Xvfb xvfb;
  if (xvfb.display().empty()) {
    std::printf("Xvfb is not available: nothing measured\n");
    return 0;
  }
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  constexpr int kEvents = 4000, kRate = 1000;

  channel::MailboxReceiver<server::InputItem> rx(server::input_service::kInputQueueCapacity, "input");
  auto tx = rx.sender();
  channel::MailboxReceiver<server::QueueItem> outgoing;
  const auto record = std::make_shared<server::input_service::InputState>();
  const auto displays = std::make_shared<server::display_service::DisplayServiceState>();
  const auto layouts = std::make_shared<server::display_service::LayoutRecords>();
  std::thread input([record, displays, layouts, rx = std::move(rx), out = outgoing.sender()]() mutable {
    server::input_service::input_thread(*record, {*displays, *layouts}, std::move(rx), std::move(out));
  });
  const bench_input::Latency queue = bench_input::measure_key_latency(xvfb.display(), kEvents, kRate, [&](bool press) {
    server::KeyInput k;
    k.event.set_control_key(message::ControlKey::Return);
    k.event.down = press;
    (void)tx.push(std::move(k));
  });
  { auto gone = std::move(tx); }
  input.join();

  const bench_input::Latency direct = bench_input::measure_key_latency(xvfb.display(), kEvents, kRate, [&](bool press) {
    auto& shared = marlow::shared();
    std::lock_guard lock(shared.mu);
    if (press) {
      (void)shared.value.key_down(marlow::NamedKey::Return);
    } else {
      shared.value.key_up(marlow::NamedKey::Return);
    }
  });
  {
    auto& shared = marlow::shared();
    std::lock_guard lock(shared.mu);
    const auto t0 = Clock::now();
    for (int i = 0; i < 200; ++i) (void)shared.value.get_key_state(marlow::NamedKey::Shift);
    std::printf("one modifier-state read (an X round trip): %.3f ms\n",
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / 200);
  }
  std::printf("key event -> XI2 raw event at %d/s, %d events (goal p99 <= 2 ms)\n", kRate, kEvents);
  std::printf("  input queue + thread + key handler  p50 %.3f ms  p99 %.3f ms  max %.3f ms  lost %zu\n", queue.p50,
              queue.p99, queue.max, queue.lost);
  std::printf("  Marlow key_down/key_up (reference)  p50 %.3f ms  p99 %.3f ms  max %.3f ms  lost %zu\n", direct.p50,
              direct.p99, direct.max, direct.lost);
  return 0;
}
