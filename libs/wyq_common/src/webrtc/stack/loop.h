#pragma once

// The stack's GLib thread: every peer connection's state lives there.

#include <glib.h>

#include <functional>
#include <future>

namespace wyq_common::webrtc::stack {

// Null when the runtime could not be built.
GMainContext* loop_context();
bool on_loop_thread();
// Runs `task` on the loop thread later; false when there is no loop.
bool post(std::function<void()> task);
// Runs `task` on the loop thread and waits for it (inline when already there).
template <typename F>
auto call(F&& task) -> decltype(task()) {
  using R = decltype(task());
  if (on_loop_thread() || loop_context() == nullptr) return task();
  std::packaged_task<R()> job(std::forward<F>(task));
  auto done = job.get_future();
  post([&job] { job(); });
  return done.get();
}
// A repeating or one-shot timer on the loop; the callback returns whether to keep it.
guint add_timer(unsigned ms, std::function<bool()> tick);
void remove_timer(guint id);

}  // namespace wyq_common::webrtc::stack
