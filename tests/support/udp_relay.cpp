#include "udp_relay.h"

#include <chrono>

namespace test_support {

namespace {
asio::ip::udp::endpoint loopback() { return {asio::ip::make_address_v4("127.0.0.1"), 0}; }
}  // namespace

UdpRelay::UdpRelay(asio::any_io_executor ex, RelayProfile profile)
    : profile_(profile),
      rng_(profile.seed),
      sockets_{asio::ip::udp::socket(ex, loopback()), asio::ip::udp::socket(ex, loopback())},
      buffers_{std::vector<uint8_t>(65536), std::vector<uint8_t>(65536)},
      dirs_{Dir(ex), Dir(ex)} {
  for (auto& s : sockets_) {
    s.set_option(asio::socket_base::receive_buffer_size(4 << 20));
    s.set_option(asio::socket_base::send_buffer_size(4 << 20));
  }
}

UdpRelay::~UdpRelay() { stop(); }

asio::ip::udp::endpoint UdpRelay::client_facing() const { return sockets_[0].local_endpoint(); }
asio::ip::udp::endpoint UdpRelay::server_facing() const { return sockets_[1].local_endpoint(); }

void UdpRelay::start() {
  running_ = true;
  receive(0);
  receive(1);
}

void UdpRelay::stop() {
  if (!running_) return;
  running_ = false;
  for (auto& s : sockets_) {
    std::error_code ec;
    s.cancel(ec);
  }
  for (auto& d : dirs_) d.hold_timer.cancel();
}

void UdpRelay::inject_to_server(const std::vector<uint8_t>& datagram) {
  if (!server_) return;
  std::error_code ec;
  sockets_[1].send_to(asio::buffer(datagram), *server_, 0, ec);
}

void UdpRelay::receive(int from) {
  sockets_[from].async_receive_from(asio::buffer(buffers_[from]), senders_[from],
                                    [this, from](std::error_code ec, size_t n) {
                                      if (!running_) return;
                                      if (!ec) {
                                        if (from == 0) client_ = senders_[0];
                                        forward(from, std::vector<uint8_t>(buffers_[from].begin(),
                                                                           buffers_[from].begin() +
                                                                               static_cast<std::ptrdiff_t>(n)));
                                      }
                                      receive(from);
                                    });
}

void UdpRelay::forward(int from, std::vector<uint8_t> datagram) {
  Dir& d = dirs_[from];
  d.seen.datagrams++;
  d.seen.bytes += datagram.size();
  d.seen.max_size = std::max(d.seen.max_size, datagram.size());
  if (datagram.size() < 14) {
    d.seen.shorter_than_header++;
  } else if (d.seen.flags.size() < 64) {
    d.seen.flags.push_back(datagram[12]);
  }
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  if (chance(rng_) < profile_.loss) {
    d.seen.dropped++;
    return;
  }
  if (!d.held && chance(rng_) < profile_.reorder) {
    d.seen.reordered++;
    d.held = std::move(datagram);
    d.hold_timer.expires_after(std::chrono::milliseconds(5));
    d.hold_timer.async_wait([this, from](std::error_code ec) {
      Dir& dir = dirs_[from];
      if (ec || !running_ || !dir.held) return;
      auto held = std::move(*dir.held);
      dir.held.reset();
      deliver(from, held);
    });
    return;
  }
  deliver(from, datagram);
  if (d.held) {
    auto held = std::move(*d.held);
    d.held.reset();
    d.hold_timer.cancel();
    deliver(from, held);
  }
}

void UdpRelay::deliver(int from, const std::vector<uint8_t>& datagram) {
  const auto& to = from == 0 ? server_ : client_;
  if (!to) return;
  std::error_code ec;
  // Each side's socket is connected to the relay socket facing it.
  sockets_[1 - from].send_to(asio::buffer(datagram), *to, 0, ec);
}

RelayedSockets join_through(UdpRelay& relay, asio::io_context& io) {
  const asio::ip::udp::endpoint any_port(asio::ip::make_address("127.0.0.1"), 0);
  RelayedSockets out{std::make_shared<asio::ip::udp::socket>(io, any_port),
                     std::make_shared<asio::ip::udp::socket>(io, any_port)};
  for (auto* s : {out.client.get(), out.server.get()}) {
    s->set_option(asio::socket_base::receive_buffer_size(4 << 20));
    s->set_option(asio::socket_base::send_buffer_size(4 << 20));
  }
  out.client->connect(relay.client_facing());
  out.server->connect(relay.server_facing());
  relay.set_server(out.server->local_endpoint());
  relay.start();
  return out;
}

}  // namespace test_support
