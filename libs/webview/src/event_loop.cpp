// The window-less loop and the process-wide channels of its trays' events.

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

#include <gtk/gtk.h>

#include "gtk_internal.h"

namespace webview {

namespace {

// Trays push at the back and the try_receive functions pop the front, so events leave oldest
// first. The one mutex guards both queues.
struct Channels {
  std::mutex mutex;
  std::deque<std::string> menu;
  std::deque<TrayEvent> tray;
};

Channels& channels() {
  static Channels c;
  return c;
}

}  // namespace

std::optional<std::string> try_receive_menu_event() {
  auto& c = channels();
  std::lock_guard lock(c.mutex);
  if (c.menu.empty()) return std::nullopt;
  std::string id = std::move(c.menu.front());
  c.menu.pop_front();
  return id;
}

std::optional<TrayEvent> try_receive_tray_event() {
  auto& c = channels();
  std::lock_guard lock(c.mutex);
  if (c.tray.empty()) return std::nullopt;
  TrayEvent e = c.tray.front();
  c.tray.pop_front();
  return e;
}

namespace gtk {

namespace {

class GtkEventLoop : public EventLoop {
 public:
  GtkEventLoop() : loop_(g_main_loop_new(nullptr, FALSE)) {}
  ~GtkEventLoop() override {
    if (timer_) g_source_remove(timer_);
    g_main_loop_unref(loop_);
  }

  wyq_common::Result<std::shared_ptr<TrayIcon>> create_tray(TrayOptions options) override {
    // Events go to the channels, and the handler runs at once instead of at its next deadline.
    if (!options.on_menu) {
      // The inner block frees the mutex before wake, and wake only schedules the loop's handler,
      // so that handler can call try_receive_menu_event without meeting a held lock.
      options.on_menu = [this](const std::string& id) {
        {
          auto& c = channels();
          std::lock_guard lock(c.mutex);
          c.menu.push_back(id);
        }
        wake();
      };
    }
    if (!options.on_event) {
      options.on_event = [this](const TrayEvent& e) {
        {
          auto& c = channels();
          std::lock_guard lock(c.mutex);
          c.tray.push_back(e);
        }
        wake();
      };
    }
    return make_tray(std::move(options));
  }

  int run(LoopHandler handler) override {
    handler_ = std::move(handler);
    // Start is posted rather than called, so that an Exit from the handler finds the loop running;
    // a g_main_loop_quit before g_main_loop_run would be lost.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer self) -> gboolean {
          static_cast<GtkEventLoop*>(self)->dispatch(LoopEvent::Start);
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_main_loop_run(loop_);
    handler_ = nullptr;
    return exit_code_;
  }

 private:
  // Main thread: the trays' callbacks run there.
  void wake() {
    // Events that arrive before the idle source runs share one Wake: three clicks in a row may
    // call the handler once, so it has to drain the channels until they return nullopt.
    if (wake_pending_ || finished_) return;
    wake_pending_ = true;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer self) -> gboolean {
          auto* loop = static_cast<GtkEventLoop*>(self);
          loop->wake_pending_ = false;
          loop->dispatch(LoopEvent::Wake);
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }

  void dispatch(LoopEvent event) {
    if (finished_ || !handler_) return;
    ControlFlow flow;
    handler_(event, flow);
    // The handler's newest answer replaces the earlier deadline, so a Wake from a tray event also
    // cancels the timer still pending.
    if (timer_) {
      g_source_remove(timer_);
      timer_ = 0;
    }
    if (flow.kind == ControlFlow::Kind::Exit) {
      finished_ = true;
      exit_code_ = flow.exit_code;
      flush_session_bus();
      g_main_loop_quit(loop_);
      return;
    }
    if (flow.kind == ControlFlow::Kind::WaitUntil) {
      // Rounded up, so that a deadline 0.4 ms away waits 1 ms instead of 0 and the handler does
      // not run early. A deadline already past gives 0, which fires on a following turn of the
      // loop.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(flow.deadline - std::chrono::steady_clock::now());
      guint ms = left.count() > 0 ? guint(std::min<int64_t>(left.count(), G_MAXUINT)) : 0;
      timer_ = g_timeout_add_full(
          G_PRIORITY_DEFAULT, ms,
          +[](gpointer self) -> gboolean {
            auto* loop = static_cast<GtkEventLoop*>(self);
            // Cleared before dispatch, which may store a new timer's id here; clearing it
            // afterwards would lose that id.
            loop->timer_ = 0;
            loop->dispatch(LoopEvent::Wake);
            return G_SOURCE_REMOVE;
          },
          this, nullptr);
    }
  }

  GMainLoop* loop_;
  LoopHandler handler_;
  guint timer_ = 0;
  bool wake_pending_ = false;
  bool finished_ = false;
  int exit_code_ = 0;
};

}  // namespace

wyq_common::Result<std::unique_ptr<EventLoop>> create_event_loop() {
  // gtk_init_check reports a missing display, where gtk_init would end the process.
  if (!gtk_init_check(nullptr, nullptr)) return wyq_common::make_error("no display for the tray");
  return std::unique_ptr<EventLoop>(std::make_unique<GtkEventLoop>());
}

}  // namespace gtk

}  // namespace webview
