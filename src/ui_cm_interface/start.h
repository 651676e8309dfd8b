#pragma once

// The connection manager's thread: the "_cm" listener through which the session
// server reports each incoming session, and one task per accepted connection, all
// on one single-threaded loop.

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <system_error>

#include "ui_cm_interface/client.h"

namespace ui_cm_interface {

// What a listener that cannot be set up leads to: the "--cm" process has nothing
// else to do and quits; the desktop window goes on and tries again.
enum class OnListenerFailure { Quit, Retry };
inline constexpr auto kListenerRetryPause = std::chrono::seconds(1);

// The thread's body: runs start_ipc on a loop of its own until it completes (the
// listener could not be set up: the result is true) or stop_ipc_thread is called,
// or the manager retired through quit_when_idle and its last task ended.
bool start_ipc_thread(CmEventSink sink, OnListenerFailure on_failure = OnListenerFailure::Quit);
// Ends the loops of the running start_ipc_thread calls (or the next one to start);
// their tasks are dropped.
void stop_ipc_thread();

// Runs `quit` once no accepted connection is left on the running loops (at once
// with no loop running), after closing their listeners. A connection accepted
// before that, even one whose Login has not come yet, keeps the manager, and its
// session is served; the quit then waits for it to end.
void quit_when_idle(std::function<void()> quit);

// Sets up the listener and serves it for ever; with Quit it completes when the
// set-up fails, after quit_cm.
asio::awaitable<void> start_ipc(CmEventSink sink, OnListenerFailure on_failure = OnListenerFailure::Quit);

// Pauses of the accept loop while the process or system is out of descriptors or
// memory: 100 ms doubling to 1 s, back to none after an accept succeeds.
class AcceptBackoff {
 public:
  static constexpr auto kFirst = std::chrono::milliseconds(100);
  static constexpr auto kMost = std::chrono::milliseconds(1000);

  // The pause before the next accept after a failure with `ec`; zero when the
  // failure is not one of exhaustion.
  std::chrono::milliseconds after_failure(const std::error_code& ec);
  void after_success() { next_ = kFirst; }

 private:
  std::chrono::milliseconds next_ = kFirst;
};

}  // namespace ui_cm_interface
