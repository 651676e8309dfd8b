// The relay of a legacy port forward: one round looks at every source once, from
// a random first one, and handles the first item found; each source is a member.

#include "server/connection/forward/port_forward_relay.h"

#include <algorithm>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "channel/fair_start.h"
#include "ipc/data.h"
#include "wyq_common/log.h"
#include "wyq_common/stream/peer_read.h"
#include "wyq_common/stream/stream.h"
#include "wyq_common/timeout.h"
#include "wyqs_http/sync.h"

namespace server {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::connection";

constexpr uint64_t kTargetWriteTimeoutMs = 120000;
constexpr auto kRelayIdleLimit = std::chrono::seconds(3600);
constexpr size_t kTargetReadChunk = 64 * 1024;
constexpr int kSources = 5;

// The target's side of the relay: at most one read in flight, its result kept
// until the relay takes it.
struct TargetRead {
  bool in_flight = false;
  std::optional<std::pair<asio::error_code, std::vector<uint8_t>>> result;
  asio::cancellation_signal cancel;
};

class Relay {
 public:
  Relay(asio::ip::tcp::socket socket, RelayLinks links, asio::any_io_executor ex)
      // Shared with the read in flight, which may finish after the relay.
      : socket_(std::make_shared<asio::ip::tcp::socket>(std::move(socket))), links_(std::move(links)),
        ex_(std::move(ex)) {
    web_.set_waker([w = links_.waker] { w->wake(); });
  }

  asio::awaitable<std::optional<std::string>> run() {
    while (!error_) {
      links_.request_peer_read();
      request_target_read();
      if (!co_await round(incoming::ConnClock::now())) co_await links_.waker->wait_until(timer_.next_due());
    }
    target_read_->cancel.emit(asio::cancellation_type::terminal);
    asio::error_code ignored;
    socket_->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_->close(ignored);
    co_return error_;
  }

 private:
  // One look at every source; false: none had anything.
  asio::awaitable<bool> round(incoming::ConnClock::time_point now) {
    const int first = channel::random_start_branch(kSources);
    for (int k = 0; k < kSources && !error_; ++k) {
      bool handled = false;
      switch ((first + k) % kSources) {
        case 0: handled = on_cm(); break;
        case 1: handled = co_await on_target(); break;
        case 2: handled = co_await on_peer(); break;
        case 3: handled = on_timer(now); break;
        case 4: handled = on_web_console(); break;
      }
      if (handled) co_return true;
    }
    co_return error_.has_value();
  }

  void request_target_read() {
    if (target_read_->in_flight || target_read_->result) return;
    target_read_->in_flight = true;
    asio::co_spawn(
        ex_,
        [sock = socket_, tr = target_read_, w = links_.waker]() -> asio::awaitable<void> {
          std::vector<uint8_t> buf(kTargetReadChunk);
          auto [ec, n] =
              co_await sock->async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
          buf.resize(n);
          tr->in_flight = false;
          tr->result.emplace(ec, std::move(buf));
          w->wake();
        },
        asio::bind_cancellation_slot(target_read_->cancel.slot(), asio::detached));
  }

  bool on_cm() {
    auto data = links_.from_cm.try_pop();
    if (!data) return false;
    if (std::holds_alternative<ipc::Data::Close>(data->value)) {
      error_ = "Close requested from connection manager";
    } else if (auto* err = std::get_if<ipc::Data::CmErr>(&data->value)) {
      WLOG_ERROR("Connection manager error: {}", err->value);
      error_ = err->value;
    } else if (std::holds_alternative<ipc::Data::CmWindowClosed>(data->value)) {
      error_ = "Connection manager window closed";
    }
    return true;
  }

  // Bytes of the target, to the peer.
  asio::awaitable<bool> on_target() {
    if (!target_read_->result) co_return false;
    auto [ec, bytes] = std::move(*target_read_->result);
    target_read_->result.reset();
    if (ec == asio::error::eof) {
      error_ = "Forward reset by the peer";
    } else if (ec) {
      error_ = ec.message();
    } else {
      last_recv_ = incoming::ConnClock::now();
      if (auto sent = co_await links_.stream.send_bytes(std::move(bytes)); !sent) error_ = sent.error().message;
    }
    co_return true;
  }

  // A frame of the peer, to the target.
  asio::awaitable<bool> on_peer() {
    auto taken = links_.peer_read.take();
    if (!taken) co_return false;
    auto item = std::move(*taken);
    if (!item) {
      error_ = "Stream reset by the peer";
    } else if (!*item) {
      error_ = (*item).error().message;
    } else {
      last_recv_ = incoming::ConnClock::now();
      auto frame = std::move(**item);
      auto write = [&]() -> asio::awaitable<wyq_common::Result<void>> {
        auto [ec, n] =
            co_await asio::async_write(*socket_, asio::buffer(frame), asio::experimental::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) co_return wyq_common::make_error(ec.message());
        co_return wyq_common::Result<void>{};
      };
      if (auto w = co_await wyq_common::timeout(kTargetWriteTimeoutMs, write()); !w) error_ = w.error().message;
    }
    co_return true;
  }

  bool on_timer(incoming::ConnClock::time_point now) {
    if (!timer_.poll(now)) return false;
    if (now - last_recv_ >= kRelayIdleLimit) error_ = "Timeout";
    return true;
  }

  bool on_web_console() {
    auto list = web_.try_recv();
    if (!list) return false;
    if (*list && std::find((*list)->begin(), (*list)->end(), links_.id) != (*list)->end()) {
      error_ = "Closed manually by the web console";
    }
    return true;
  }

  std::shared_ptr<asio::ip::tcp::socket> socket_;
  RelayLinks links_;
  asio::any_io_executor ex_;
  wyqs_http::sync::SignalReceiver web_ = wyqs_http::sync::subscribe_signal();
  std::shared_ptr<TargetRead> target_read_ = std::make_shared<TargetRead>();
  incoming::ConnClock::time_point last_recv_ = incoming::ConnClock::now();
  PacedInterval timer_ = PacedInterval::starting_now(std::chrono::seconds(30), incoming::ConnClock::now());
  std::optional<std::string> error_;  // set: the relay ends
};

}  // namespace

asio::awaitable<std::optional<std::string>> run_port_forward_relay(asio::ip::tcp::socket socket, RelayLinks links) {
  WLOG_INFO("Running port forwarding loop");
  links.stream.set_raw();
  Relay relay(std::move(socket), std::move(links), co_await asio::this_coro::executor);
  co_return co_await relay.run();
}

}  // namespace server
