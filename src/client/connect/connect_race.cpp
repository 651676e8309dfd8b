// Racing connection attempts on the session's loop. Each attempt runs as its own
// coroutine with a cancellation signal; the race reads their outcomes in the order
// they end and cancels whatever still runs when it returns.

#include <asio/experimental/as_tuple.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <exception>

#include "client/connect/connect.h"
#include "wyq_common/log.h"
#include "wyq_common/timeout.h"

namespace client {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::client";

using Clock = std::chrono::steady_clock;

struct LegEvent {
  size_t leg = 0;
  Result<ConnectionRecord> result;
};

struct LegsState {
  explicit LegsState(const asio::any_io_executor& ex) : wake(ex) {}
  asio::steady_timer wake;
  std::deque<LegEvent> events;
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
  bool closed = false;
};

// co_spawn wants a default-constructible result; a record has none.
asio::awaitable<std::optional<Result<ConnectionRecord>>> run_leg(Attempt attempt) {
  co_return co_await attempt();
}

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "connection attempt aborted";
}

// The running attempts of one race. Dropping it cancels those still running.
class Legs {
 public:
  explicit Legs(const asio::any_io_executor& ex) : st_(std::make_shared<LegsState>(ex)) {}
  Legs(const Legs&) = delete;
  Legs& operator=(const Legs&) = delete;
  ~Legs() {
    st_->closed = true;
    for (auto& sig : st_->signals) {
      if (sig) sig->emit(asio::cancellation_type::terminal);
    }
  }

  void start(Attempt attempt) {
    const size_t leg = st_->signals.size();
    auto sig = std::make_shared<asio::cancellation_signal>();
    st_->signals.push_back(sig);
    asio::co_spawn(st_->wake.get_executor(), run_leg(std::move(attempt)),
                   asio::bind_cancellation_slot(
                       sig->slot(), [st = st_, leg, sig](std::exception_ptr e,
                                                         std::optional<Result<ConnectionRecord>> r) {
                         st->signals[leg].reset();
                         if (st->closed) return;
                         if (e || !r) r = make_error(e ? exception_text(e) : "connection attempt aborted");
                         st->events.push_back(LegEvent{leg, std::move(*r)});
                         st->wake.cancel();
                       }));
  }

  // The next outcome, or nothing at `deadline` or when the caller is cancelled.
  asio::awaitable<std::optional<LegEvent>> next(std::optional<Clock::time_point> deadline) {
    while (st_->events.empty()) {
      if (deadline && Clock::now() >= *deadline) co_return std::nullopt;
      st_->wake.expires_at(deadline.value_or(Clock::time_point::max()));
      co_await st_->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
    }
    LegEvent ev = std::move(st_->events.front());
    st_->events.pop_front();
    co_return ev;
  }

 private:
  std::shared_ptr<LegsState> st_;
};

}  // namespace

asio::awaitable<Result<ConnectionRecord>> run_first_success(std::vector<Attempt> attempts) {
  if (attempts.empty()) co_return make_error("No direct transport available");
  Legs legs(co_await asio::this_coro::executor);
  size_t running = attempts.size();
  for (auto& a : attempts) legs.start(std::move(a));
  while (true) {
    auto ev = co_await legs.next(std::nullopt);
    if (!ev) co_return make_error("connection attempt cancelled");
    --running;
    if (ev->result || running == 0) co_return std::move(ev->result);
  }
}

asio::awaitable<Result<ConnectionRecord>> race_webrtc_with_fallback(std::vector<Attempt> fallbacks, Attempt webrtc,
                                                                    uint64_t delay_ms) {
  Legs legs(co_await asio::this_coro::executor);
  // Leg 0 is the WebRTC leg; the fallbacks follow as one group.
  legs.start(std::move(webrtc));
  size_t fallbacks_running = fallbacks.size();
  for (auto& a : fallbacks) legs.start(std::move(a));
  bool webrtc_running = true;
  std::optional<wyq_common::Error> webrtc_error;
  std::optional<wyq_common::Error> fallback_error;
  std::optional<ConnectionRecord> held;
  Clock::time_point hold_until{};
  while (true) {
    auto ev = co_await legs.next(held ? std::optional(hold_until) : std::nullopt);
    if (!ev) {
      if (held && Clock::now() >= hold_until) co_return std::move(*held);
      co_return make_error("connection attempt cancelled");
    }
    const bool is_webrtc = ev->leg == 0;
    if (is_webrtc) {
      webrtc_running = false;
    } else {
      --fallbacks_running;
    }
    if (ev->result) {
      if (ev->result->direct) co_return std::move(ev->result);
      if (!webrtc_running && fallbacks_running == 0) {
        if (held) co_return std::move(*held);
        co_return std::move(ev->result);
      }
      // The first relayed result is the one kept; a direct one may still beat it.
      if (!held) {
        held = std::move(*ev->result);
        hold_until = wyq_common::detail::deadline_after(delay_ms);
      }
      continue;
    }
    if (is_webrtc) {
      webrtc_error = ev->result.error();
      if (fallbacks_running > 0) continue;
      if (held) co_return std::move(*held);
      WLOG_WARN("fallback leg also failed: {}", fallback_error ? fallback_error->message : std::string());
      co_return std::move(ev->result);
    }
    fallback_error = ev->result.error();
    if (fallbacks_running > 0 || webrtc_running) continue;
    if (held) co_return std::move(*held);
    WLOG_WARN("WebRTC leg also failed: {}", webrtc_error ? webrtc_error->message : std::string());
    co_return std::move(ev->result);
  }
}

}  // namespace client
