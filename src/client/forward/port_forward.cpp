// The local side of a forwarded connection and the byte pump of a plain forward.

#include "client/forward/port_forward.h"

#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "channel/fair_start.h"
#include "channel/noted.h"
#include "wyq_common/log.h"
#include "wyq_common/stream/peer_read.h"

namespace client::port_forward {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::port_forward";
using asio::experimental::as_tuple;

}  // namespace

struct LocalConnection::State {
  explicit State(asio::ip::tcp::socket s) : socket(std::move(s)) {}
  asio::ip::tcp::socket socket;
  bool in_flight = false;
  bool releasing = false;
  std::optional<Item> item;
};

LocalConnection::LocalConnection(asio::ip::tcp::socket socket) : state_(std::make_shared<State>(std::move(socket))) {}

LocalConnection::~LocalConnection() {
  if (!state_) return;
  asio::error_code ignored;
  state_->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  state_->socket.close(ignored);
}

void LocalConnection::request(const std::shared_ptr<Waker>& waker) {
  if (!state_ || state_->in_flight || state_->item || !state_->socket.is_open()) return;
  state_->in_flight = true;
  asio::co_spawn(
      waker->executor(),
      [st = state_, waker]() -> asio::awaitable<void> {
        std::vector<uint8_t> buf(kLocalBuffer);
        auto [ec, n] = co_await st->socket.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
        st->in_flight = false;
        // A read ended by release() brought nothing; anything else is the owner's.
        if (!(st->releasing && ec == asio::error::operation_aborted)) {
          buf.resize(n);
          st->item = Item{std::move(buf), ec || n == 0};
        }
        waker->wake();
      },
      asio::detached);
}

std::optional<LocalConnection::Item> LocalConnection::take() {
  if (!state_) return std::nullopt;
  return std::exchange(state_->item, std::nullopt);
}

bool LocalConnection::in_flight() const { return state_ && state_->in_flight; }

asio::awaitable<Result<void>> LocalConnection::write(std::vector<uint8_t> bytes) {
  if (!state_) co_return wyq_common::make_error("local connection released");
  auto st = state_;
  auto [ec, n] = co_await asio::async_write(st->socket, asio::buffer(bytes), as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return wyq_common::make_error(ec.message());
  co_return Result<void>{};
}

asio::awaitable<std::pair<asio::ip::tcp::socket, std::vector<uint8_t>>> LocalConnection::release(
    std::shared_ptr<Waker> waker) {
  auto st = std::exchange(state_, nullptr);
  st->releasing = true;
  if (st->in_flight) {
    asio::error_code ignored;
    st->socket.cancel(ignored);
  }
  // Other sources wake the same waker; only the read's own end lets this go on.
  while (st->in_flight) co_await waker->wait();
  std::vector<uint8_t> rest;
  if (st->item) rest = std::move(st->item->bytes);
  co_return std::pair{std::move(st->socket), std::move(rest)};
}

asio::awaitable<void> new_connection(LocalConnection local, std::shared_ptr<wyq_common::Stream> peer) {
  WLOG_INFO("new port forwarding connection started");
  auto waker = std::make_shared<Waker>(co_await asio::this_coro::executor);
  auto peer_read = std::make_shared<wyq_common::PeerRead>();
  bool done = false;
  while (!done) {
    local.request(waker);
    peer_read->request(peer, waker);
    bool handled = false;
    const int first = channel::random_start_branch(2);
    for (int k = 0; k < 2 && !handled && !done; ++k) {
      if ((first + k) % 2 == 0) {
        auto item = local.take();
        if (!item) continue;
        handled = true;
        if (item->ended) {
          done = true;
        } else if (auto sent = co_await peer->send_raw(std::move(item->bytes)); !sent) {
          channel::note_failure(kLogTarget, sent.error().message);
        }
      } else {
        auto taken = peer_read->take();
        if (!taken) continue;
        handled = true;
        if (!*taken || !**taken) {
          done = true;
        } else if (auto written = co_await local.write(std::move(***taken)); !written) {
          channel::note_failure(kLogTarget, written.error().message);
        }
      }
    }
    if (!done && !handled) co_await waker->wait();
  }
  waker->close();
  peer_read->stop();
  // The read in flight holds the stream: ending our side lets the peer close.
  co_await peer->shutdown();
}

}  // namespace client::port_forward
