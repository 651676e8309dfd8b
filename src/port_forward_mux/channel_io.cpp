// The two tasks of an open channel and the end of the channel. Each task waits on
// a waker of its own, woken by its window or queue and by the stop signal; the
// local socket's operations are cancelled on the tasks' executor when the stop
// signal is set, so a task in the middle of a read or write sees it at once.

#include "port_forward_mux/channel_io.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "channel/fair_start.h"
#include "channel/loop_waker.h"
#include "wyq_common/log.h"

namespace port_forward_mux {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::port_forward_mux";
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

using Waker = channel::LoopWaker<asio::steady_timer>;

// A wake-up that does not keep the waker alive.
std::function<void()> wake_of(const std::shared_ptr<Waker>& waker) {
  return [w = std::weak_ptr<Waker>(waker)] {
    if (auto s = w.lock()) s->wake();
  };
}

message::Message data_message(uint32_t id, const uint8_t* bytes, size_t n) {
  message::Message msg;
  auto& data = msg.mut_port_forward_channel().mut_data();
  data.channel_id = static_cast<int32_t>(id);
  data.data = base::wire::Bytes(bytes, n);
  return msg;
}

message::Message window_update_message(uint32_t id, uint32_t add) {
  message::Message msg;
  auto& update = msg.mut_port_forward_channel().mut_window_update();
  update.channel_id = static_cast<int32_t>(id);
  update.add = add;
  return msg;
}

message::Message close_message(uint32_t id) {
  message::Message msg;
  msg.mut_port_forward_channel().mut_close().channel_id = static_cast<int32_t>(id);
  return msg;
}

// One payload to the local connection, then its window back to the peer when due.
asio::awaitable<std::optional<ChannelExit>> write_payload(ChannelIo& io, const ChangeSignal& stop,
                                                          const base::wire::Bytes& payload) {
  if (!payload.empty()) {
    auto [ec, n] = co_await asio::async_write(*io.local, asio::buffer(payload.data(), payload.size()), kAsTuple);
    if (stop.value()) co_return ChannelExit::Cancelled;
    if (ec || n == 0) co_return ChannelExit::LocalEof;
  }
  if (auto back = io.recv->written(frame_cost(payload.size()))) {
    if (!io.sink.send_now(window_update_message(io.channel_id, *back))) co_return ChannelExit::TunnelGone;
  }
  co_return std::nullopt;
}

}  // namespace

std::string_view to_string(ChannelExit exit) {
  switch (exit) {
    case ChannelExit::LocalEof: return "LocalEof";
    case ChannelExit::PeerClosed: return "PeerClosed";
    case ChannelExit::Violation: return "Violation";
    case ChannelExit::Cancelled: return "Cancelled";
    case ChannelExit::TunnelGone: return "TunnelGone";
  }
  return "Cancelled";
}

asio::awaitable<ChannelExit> read_local(const ChannelIo& io, std::shared_ptr<const ChangeSignal> stop) {
  auto waker = std::make_shared<Waker>(co_await asio::this_coro::executor);
  io.send->set_waker(wake_of(waker));
  auto stop_watch = stop->watch(wake_of(waker));
  std::vector<uint8_t> buf(MAX_DATA_FRAME);
  size_t initial_sent = 0;
  for (;;) {
    uint32_t grant = 0;
    while ((grant = io.send->take_grant(MIN_FRAME_COST, MAX_DATA_FRAME)) == 0) {
      if (stop->value()) co_return ChannelExit::Cancelled;
      co_await waker->wait();
    }
    if (stop->value()) {
      io.send->add(grant);
      co_return ChannelExit::Cancelled;
    }
    size_t n = 0;
    if (initial_sent < io.initial.size()) {
      n = std::min<size_t>(grant, io.initial.size() - initial_sent);
      std::memcpy(buf.data(), io.initial.data() + initial_sent, n);
      initial_sent += n;
    } else {
      auto [ec, got] = co_await io.local->async_read_some(asio::buffer(buf.data(), grant), kAsTuple);
      if (stop->value()) {
        io.send->add(grant);
        co_return ChannelExit::Cancelled;
      }
      if (ec || got == 0) {
        io.send->add(grant);
        co_return ChannelExit::LocalEof;
      }
      n = got;
    }
    const uint32_t cost = frame_cost(n);
    if (grant > cost) io.send->add(grant - cost);
    if (!co_await io.sink.send(data_message(io.channel_id, buf.data(), n))) co_return ChannelExit::TunnelGone;
  }
}

asio::awaitable<ChannelExit> write_local(ChannelIo& io, std::shared_ptr<const ChangeSignal> stop) {
  auto waker = std::make_shared<Waker>(co_await asio::this_coro::executor);
  io.commands.set_on_push(wake_of(waker));
  io.commands.set_on_closed(wake_of(waker));
  auto stop_watch = stop->watch(wake_of(waker));
  auto exit = [&]() -> asio::awaitable<ChannelExit> {
    for (const auto& payload : io.early) {
      if (stop->value()) co_return ChannelExit::Cancelled;
      if (auto ended = co_await write_payload(io, *stop, payload)) co_return *ended;
    }
    io.early.clear();
    for (;;) {
      if (stop->value()) co_return ChannelExit::Cancelled;
      auto command = io.commands.try_pop();
      if (!command) {
        if (io.commands.closed()) co_return ChannelExit::TunnelGone;
        co_await waker->wait();
        continue;
      }
      if (std::holds_alternative<ChannelCommand::Close>(command->what)) co_return ChannelExit::PeerClosed;
      if (std::holds_alternative<ChannelCommand::Abort>(command->what)) co_return ChannelExit::Violation;
      const auto& payload = std::get<ChannelCommand::Data>(command->what).payload;
      if (auto ended = co_await write_payload(io, *stop, payload)) co_return *ended;
    }
  };
  const ChannelExit ended = co_await exit();
  asio::error_code ignored;
  io.local->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  co_return ended;
}

asio::awaitable<void> run_channel_io(ChannelIo io) {
  auto ex = co_await asio::this_coro::executor;
  struct Shared {
    ChannelIo io;
    std::optional<ChannelExit> reader, writer;
  };
  auto shared = std::make_shared<Shared>(Shared{std::move(io), std::nullopt, std::nullopt});
  auto stop = std::make_shared<ChangeSignal>();
  auto waker = std::make_shared<Waker>(ex);
  auto closed_watch = shared->io.tunnel_closed->watch(wake_of(waker));

  // A task that throws counts as stopped.
  const auto start = [&](auto task, std::optional<ChannelExit> Shared::*slot) {
    asio::co_spawn(
        ex,
        [shared, stop, waker, task, slot]() -> asio::awaitable<void> {
          ChannelExit exit = ChannelExit::Cancelled;
          try {
            exit = co_await task(shared->io, stop);
          } catch (const std::exception&) {
          }
          (*shared).*slot = exit;
          waker->wake();
        },
        asio::detached);
  };
  start([](ChannelIo& c, std::shared_ptr<const ChangeSignal> s) { return read_local(c, std::move(s)); },
        &Shared::reader);
  start([](ChannelIo& c, std::shared_ptr<const ChangeSignal> s) { return write_local(c, std::move(s)); },
        &Shared::writer);

  enum class First { Reader, Writer, Tunnel };
  std::optional<First> first;
  while (!first) {
    const int at = channel::random_start_branch(3);
    for (int k = 0; k < 3 && !first; ++k) {
      switch ((at + k) % 3) {
        case 0:
          if (shared->reader) first = First::Reader;
          break;
        case 1:
          if (shared->writer) first = First::Writer;
          break;
        case 2:
          if (shared->io.tunnel_closed->fired()) first = First::Tunnel;
          break;
      }
    }
    if (!first) co_await waker->wait();
  }
  stop->set(true);
  asio::error_code ignored;
  shared->io.local->cancel(ignored);
  while (!shared->reader || !shared->writer) co_await waker->wait();

  const bool writer_first = *first == First::Writer;
  const ChannelExit one = writer_first ? *shared->writer : *shared->reader;
  const ChannelExit two = writer_first ? *shared->reader : *shared->writer;
  const auto either = [&](ChannelExit e) { return one == e || two == e; };
  if (!either(ChannelExit::PeerClosed) && !either(ChannelExit::TunnelGone) &&
      (either(ChannelExit::LocalEof) || either(ChannelExit::Violation))) {
    if (auto sent = co_await shared->io.sink.send(close_message(shared->io.channel_id)); !sent) {
      WLOG_DEBUG("port forward channel {} close not sent: {}", shared->io.channel_id, sent.error().message);
    }
  }
  WLOG_DEBUG("port forward channel {} ended: {} / {}", shared->io.channel_id, to_string(one), to_string(two));
  shared->io.send->set_waker(nullptr);
}

}  // namespace port_forward_mux
