#pragma once

// The bridge from the connection manager's events to the window that shows its
// page: every event is numbered with "seq", kept for a page that loads late, acted
// on by the window and broadcast to the page as the event "cm".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "ui_cm_interface/client.h"

namespace main {

inline constexpr size_t kCmChatsKept = 200;
inline constexpr size_t kMaxCmChatBytes = 4096;
inline constexpr std::chrono::milliseconds kCmRaiseGap{1000};

// What the events ask of the window; the headless window does nothing.
class CmWindow {
 public:
  virtual ~CmWindow() = default;
  virtual bool exists() const = 0;
  virtual void show() = 0;
  virtual void unminimize() = 0;
  virtual void set_always_on_top(bool on) = 0;
  virtual void set_focus() = 0;
  virtual void request_attention() = 0;
  // Where the desktop would hide the window from the person altogether (no task bar
  // lists it, no tray icon shows), the window stays shown instead.
  virtual void minimize() = 0;
  // Whether a session of this computer runs (some client accepted), for the tray.
  virtual void show_session(bool running) { (void)running; }
  // The manager's window goes: its last client is gone.
  virtual void close() {}
};

// No window: every operation does nothing.
class HeadlessWindow : public CmWindow {
 public:
  bool exists() const override { return false; }
  void show() override {}
  void unminimize() override {}
  void set_always_on_top(bool) override {}
  void set_focus() override {}
  void request_attention() override {}
  void minimize() override {}
};

// Sets up the emitter once at start: the window's label ("cm" in a "--cm" process,
// "main" otherwise), the window and the broadcast of "cm" to the page.
void set_cm_emitter(std::string label, std::shared_ptr<CmWindow> window,
                    std::function<void(const nlohmann::json&)> broadcast);

// Numbers, keeps, acts on and broadcasts one event. Once a client's "remove" with
// "close": true came, its events leave the backlog: nothing can bring it back, and
// the backlog would otherwise grow with every session. While a client stays, the
// backlog keeps its latest "add" and its last kCmChatsKept chats; chat texts are
// cut to kMaxCmChatBytes. The window is raised at most once per kCmRaiseGap.
void emit_cm_event(nlohmann::json event);
// The sink that the connection manager's thread is given.
ui_cm_interface::CmEventSink cm_event_sink();

// The page's commands.
nlohmann::json cm_backlog();
nlohmann::json cm_authorize(int32_t id);

size_t cm_backlog_size();
// Forgets the backlog, the numbering and the last raise (tests only).
void reset_cm_events_for_test();
// The clock of the raise limit (tests only; the steady clock by default).
void set_cm_clock_for_test(std::function<std::chrono::steady_clock::time_point()> now);

}  // namespace main
