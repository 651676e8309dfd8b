#pragma once

// What the parts of one session loop share: the loop record behind IoLoop.

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "client/io_loop/decoder_entry.h"
#include "client/io_loop/io_loop.h"
#include "ui_session_interface/gates.h"

namespace client::io_loop {

// Wakes the loop from any thread. Wake-ups given while the loop is busy collapse
// into one; the loop looks at every source after each wake-up.
class Waker : public std::enable_shared_from_this<Waker> {
 public:
  explicit Waker(const asio::any_io_executor& ex) : ex_(ex), timer_(ex) {}
  void wake() {
    // Posted under the lock, so that nothing is posted once close() has returned
    // and the runtime may be gone.
    std::lock_guard lock(mu_);
    if (pending_ || closed_) return;
    pending_ = true;
    asio::post(ex_, [self = shared_from_this()] { self->timer_.cancel(); });
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline) {
    if (take()) co_return;
    timer_.expires_at(deadline);
    auto [ec] = co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ec;
    take();
  }
  const asio::any_io_executor& executor() const { return ex_; }

 private:
  bool take() {
    std::lock_guard lock(mu_);
    return std::exchange(pending_, false);
  }
  asio::any_io_executor ex_;
  asio::steady_timer timer_;
  std::mutex mu_;
  bool pending_ = false;
  bool closed_ = false;
};

struct IoLoop::State {
  ui_session_interface::CommandReceiver rx;
  std::shared_ptr<Waker> waker;
  bool close_reason_exchanged = false;
  bool logged_in = false;
  // Session commands and their handlers: clipboard, decoders, recording, elevation, voice call, peer facts.
  bool initial_clipboard_pending = false;
  bool initial_clipboard_started = false;  // the first peer information was handled
  bool elevation_requested = false;
  int64_t voice_call_request_time = 0;  // req_timestamp of the pending request, ms
  std::function<void()> voice_call_stop;  // sends the running call's one-shot stop signal
  DecoderEntries decoder_entries;
  bool last_recording_state = false;
  ui_session_interface::PeerFacts peer_facts;
};

}  // namespace client::io_loop
