// The multiplexed port forward's per-connection state.

#include "server/connection/forward/port_forward_mux.h"

#include <algorithm>
#include <random>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "channel/loop_waker.h"
#include "channel/scope_exit.h"
#include "port_forward_mux/channel_io.h"
#include "server/login/id_whitelist.h"
#include "wyq_common/log.h"
#include "wyq_common/timeout.h"

namespace server::port_forward_mux {

namespace {
constexpr std::string_view kLogTarget = "libtarnovel::server::port_forward_mux";

uint32_t wire_id(int32_t id) { return static_cast<uint32_t>(id); }

void refuse(const QueueSender& main, int32_t channel_id, std::string_view text) {
  message::Message msg;
  msg.mut_port_forward_channel() = base::port_forward::refused_frame(channel_id, text);
  post_to_connection(main, std::move(msg));
}

uint64_t random_key() {
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) ^ rd();
}
}  // namespace

size_t SeededIdHash::operator()(uint32_t id) const {
  // splitmix64 finaliser over the keyed id
  uint64_t z = key ^ id;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<size_t>(z ^ (z >> 31));
}

std::optional<std::shared_ptr<MuxState>> MuxState::make(std::optional<QueueSender> main, std::string target) {
  if (!main) return std::nullopt;
  return std::make_shared<MuxState>(std::move(*main), std::move(target));
}

MuxState::MuxState(QueueSender main, std::string target)
    : target_(std::move(target)), main_(std::move(main)), channels_(0, SeededIdHash{random_key()}) {}

MuxState::~MuxState() {
  decltype(channels_) channels;
  {
    std::lock_guard lock(mu_);
    channels.swap(channels_);
  }
  channels.clear();  // the last senders gone close every channel's queue
  changes_->close();
}

size_t MuxState::channel_count() const {
  std::lock_guard lock(mu_);
  return channels_.size();
}

bool MuxState::has_channel(uint32_t id) const {
  std::lock_guard lock(mu_);
  return channels_.contains(id);
}

std::optional<ChannelEntry> MuxState::channel(uint32_t id) const {
  std::lock_guard lock(mu_);
  auto it = channels_.find(id);
  if (it == channels_.end()) return std::nullopt;
  return it->second;
}

void post_to_connection(const QueueSender& main, message::Message msg) {
  (void)main.push(QueueItem{SteadyClock::now(), std::make_shared<const message::Message>(std::move(msg))});
}

::port_forward_mux::TunnelSender connection_sink(const QueueSender& main) {
  return ::port_forward_mux::TunnelSender::controlled([main](message::Message msg) {
    return main.push(QueueItem{SteadyClock::now(), std::make_shared<const message::Message>(std::move(msg))})
        .has_value();
  });
}

namespace {

// Splits "host:port"; a bracketed IPv6 host loses its brackets.
std::pair<std::string, std::string> split_target(const std::string& target) {
  const auto colon = target.rfind(':');
  if (colon == std::string::npos) return {target, "0"};
  std::string host = target.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, target.substr(colon + 1)};
}

message::Message channel_message(message::PortForwardChannel frame) {
  message::Message msg;
  msg.mut_port_forward_channel() = std::move(frame);
  return msg;
}

// The connect attempt's result, kept until the channel task takes it.
struct ConnectSlot {
  std::optional<wyq_common::Result<asio::ip::tcp::socket>> result;
  asio::cancellation_signal cancel;
};

using Waker = channel::LoopWaker<asio::steady_timer>;

}  // namespace

asio::awaitable<wyq_common::Result<asio::ip::tcp::socket>> connect_target(std::string target) {
  auto ex = co_await asio::this_coro::executor;
  // The resolver reads a C string: "127.0.0.1\0.evil" would reach 127.0.0.1.
  if (std::any_of(target.begin(), target.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    co_return wyq_common::make_error("the target name holds a control character");
  }
  auto [host, port] = split_target(target);
  asio::ip::tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, port, asio::experimental::as_tuple(asio::use_awaitable));
  if (rec) co_return wyq_common::make_error(rec.message());
  asio::ip::tcp::socket socket(ex);
  auto [cec, endpoint] =
      co_await asio::async_connect(socket, results, asio::experimental::as_tuple(asio::use_awaitable));
  (void)endpoint;
  if (cec) co_return wyq_common::make_error(cec.message());
  co_return std::move(socket);
}

asio::awaitable<void> run_channel(ChannelStart start, ::port_forward_mux::TunnelSender sink,
                                  std::chrono::milliseconds deadline_after) {
  const auto deadline = Waker::clock::now() + deadline_after;
  auto ex = co_await asio::this_coro::executor;
  auto waker = std::make_shared<Waker>(ex);
  const auto wake = [w = std::weak_ptr<Waker>(waker)] {
    if (auto s = w.lock()) s->wake();
  };
  start.commands.set_on_push(wake);
  start.commands.set_on_closed(wake);

  auto slot = std::make_shared<ConnectSlot>();
  asio::co_spawn(
      ex,
      [slot, waker, target = start.target]() -> asio::awaitable<void> {
        auto connected = co_await connect_target(target);
        slot->result = std::move(connected);
        waker->wake();
      },
      asio::bind_cancellation_slot(slot->cancel.slot(), asio::detached));
  // A cancelled attempt still ends on its own; its socket goes with the slot.
  channel::ScopeExit cancel_on_exit([slot] {
    if (!slot->result) slot->cancel.emit(asio::cancellation_type::terminal);
  });

  const uint32_t id = start.channel_id;
  std::vector<base::wire::Bytes> early;
  uint64_t early_cost = 0;
  for (;;) {
    // Commands first: a close that came before the connect wins.
    if (auto command = start.commands.try_pop()) {
      if (auto* data = std::get_if<ChannelCommand::Data>(&command->what)) {
        early_cost += frame_cost(data->payload.size());
        if (early_cost > INITIAL_WINDOW) {
          WLOG_WARN("port forward channel {} sent more than INITIAL_WINDOW before opened", id);
          (void)co_await sink.send(channel_message(base::port_forward::close_frame(static_cast<int32_t>(id))));
          co_return;
        }
        early.push_back(std::move(data->payload));
        continue;
      }
      if (std::holds_alternative<ChannelCommand::Abort>(command->what)) {
        (void)co_await sink.send(channel_message(base::port_forward::close_frame(static_cast<int32_t>(id))));
      }
      co_return;
    }
    if (start.commands.closed()) co_return;
    std::optional<wyq_common::Result<asio::ip::tcp::socket>> connected;
    if (slot->result) {
      connected = std::move(*slot->result);
    } else if (Waker::clock::now() >= deadline) {
      connected = wyq_common::make_error(wyq_common::kDeadlineElapsed);
    }
    if (!connected) {
      co_await waker->wait_until(deadline);
      continue;
    }
    if (!*connected) {
      WLOG_DEBUG("port forward channel {} connect {} failed: {}", id, start.target, connected->error().message);
      // Named first: a conditional's temporary inside a co_await is destroyed twice by this compiler.
      const std::string shown = start.rdp ? std::string("RDP") : start.target;
      auto refusal = channel_message(base::port_forward::refused_frame(
          static_cast<int32_t>(id), base::port_forward::connect_failed_message(shown)));
      (void)co_await sink.send(std::move(refusal));
      co_return;
    }
    start.recv->grow(MAX_WINDOW - INITIAL_WINDOW);
    auto accepted = channel_message(base::port_forward::opened_frame(static_cast<int32_t>(id)));
    if (!co_await sink.send(std::move(accepted))) co_return;
    start.commands.set_on_push(nullptr);
    start.commands.set_on_closed(nullptr);
    // Built before the co_await: an aggregate temporary inside one is destroyed twice by this compiler.
    ::port_forward_mux::ChannelIo io{id,
                                     std::make_shared<asio::ip::tcp::socket>(std::move(**connected)),
                                     {},
                                     std::move(early),
                                     start.send,
                                     start.recv,
                                     std::move(start.commands),
                                     std::move(sink),
                                     start.closed};
    co_await ::port_forward_mux::run_channel_io(std::move(io));
    co_return;
  }
}

void MuxState::handle_frame(const message::PortForwardChannel& frame, bool tunnel_allowed, const StartChannel& start) {
  using Case = message::PortForwardChannel::UnionCase;
  switch (frame.union_case()) {
    case Case::kNone: return;
    case Case::kOpened:
      WLOG_DEBUG("ignoring opened for channel {} on the controlled side", wire_id(frame.opened().channel_id));
      return;
    case Case::kOpen:
      if (auto started = open_channel(frame.open(), tunnel_allowed); started && start) start(std::move(*started));
      return;
    case Case::kData: on_data(frame.data()); return;
    case Case::kClose: on_close(wire_id(frame.close().channel_id)); return;
    case Case::kWindowUpdate: on_window_update(frame.window_update()); return;
  }
}

std::optional<ChannelStart> MuxState::open_channel(const message::PortForwardOpen& open, bool tunnel_allowed) {
  const uint32_t id = wire_id(open.channel_id);
  std::vector<ChannelEntry> ended;  // dropped after the unlock
  std::lock_guard lock(mu_);
  for (auto it = channels_.begin(); it != channels_.end();) {
    if (it->second.commands.receiver_alive()) {
      ++it;
      continue;
    }
    ended.push_back(std::move(it->second));
    it = channels_.erase(it);
  }
  if (!tunnel_allowed) {
    refuse(main_, open.channel_id, base::port_forward::kNoPermission);
    return std::nullopt;
  }
  if (channels_.size() >= MAX_CHANNELS) {
    refuse(main_, open.channel_id, base::port_forward::kTooManyChannels);
    return std::nullopt;
  }
  if (channels_.contains(id)) {
    WLOG_DEBUG("ignoring open for live channel {}", id);
    return std::nullopt;
  }
  message::PortForward asked;
  asked.host = open.host;
  asked.port = open.port;
  auto target = normalize_port_forward_target(asked);
  if (target.address != target_) {
    WLOG_WARN("port forward channel {} asked for {} on a tunnel logged in for {}", id, target.address, target_);
    refuse(main_, open.channel_id, base::port_forward::kNotAuthorized);
    return std::nullopt;
  }
  CommandReceiver commands;
  ChannelEntry entry{commands.sender(), std::make_shared<SendWindow>(std::clamp(open.window, INITIAL_WINDOW, MAX_WINDOW)),
                     std::make_shared<RecvWindow>(INITIAL_WINDOW), false};
  ChannelStart started{id, std::move(target.address), target.rdp, std::move(commands), entry.send, entry.recv, changes_};
  channels_.emplace(id, std::move(entry));
  changes_->raise();
  return started;
}

void MuxState::on_data(const message::PortForwardData& data) {
  const uint32_t id = wire_id(data.channel_id);
  decltype(channels_)::node_type gone;  // dropped after the unlock
  std::lock_guard lock(mu_);
  auto it = channels_.find(id);
  if (it == channels_.end()) {
    WLOG_DEBUG("port forward data for unknown channel {}", id);
    return;
  }
  if (!it->second.recv->take(frame_cost(data.data.size()))) {
    WLOG_WARN("port forward channel {} overran its window", id);
    (void)it->second.commands.push(ChannelCommand{ChannelCommand::Abort{}});
    gone = channels_.extract(it);
    return;
  }
  if (!it->second.commands.push(ChannelCommand{ChannelCommand::Data{data.data}})) gone = channels_.extract(it);
}

void MuxState::on_close(uint32_t id) {
  decltype(channels_)::node_type node;  // dropped after the unlock
  std::lock_guard lock(mu_);
  node = channels_.extract(id);
  if (node.empty()) {
    WLOG_DEBUG("port forward close for unknown channel {}", id);
    return;
  }
  (void)node.mapped().commands.push(ChannelCommand{ChannelCommand::Close{}});
}

void MuxState::on_window_update(const message::PortForwardWindowUpdate& update) {
  const uint32_t id = wire_id(update.channel_id);
  std::lock_guard lock(mu_);
  auto it = channels_.find(id);
  if (it == channels_.end()) {
    WLOG_DEBUG("port forward window update for unknown channel {}", id);
    return;
  }
  it->second.send->add(update.add);
}

}  // namespace server::port_forward_mux
