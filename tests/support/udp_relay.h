#pragma once

// A UDP relay on 127.0.0.1 between a connecting socket and an accepting socket that
// drops and reorders datagrams with a fixed seed, and records what it carried.

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <vector>

namespace test_support {

struct RelayProfile {
  double loss = 0;     // probability a datagram is dropped
  double reorder = 0;  // probability it is held back behind the next one (or 5 ms)
  uint64_t seed = 1;
};

struct RelayDirection {
  uint64_t datagrams = 0;  // received by the relay, dropped ones included
  uint64_t bytes = 0;
  uint64_t dropped = 0;
  uint64_t reordered = 0;
  size_t max_size = 0;
  uint64_t shorter_than_header = 0;  // under 14 bytes
  std::vector<uint8_t> flags;        // byte 12 of the first 64 datagrams of 14 bytes or more
};

class UdpRelay {
 public:
  UdpRelay(asio::any_io_executor ex, RelayProfile profile);
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;
  ~UdpRelay();

  // Where the connecting side's socket connects to.
  asio::ip::udp::endpoint client_facing() const;
  // Where the accepting side's socket connects to.
  asio::ip::udp::endpoint server_facing() const;
  // The accepting side's own address; datagrams of the connecting side go there.
  void set_server(asio::ip::udp::endpoint server) { server_ = server; }

  void start();
  void stop();

  // A datagram to the accepting side, as if from the connecting side, untouched by the profile.
  void inject_to_server(const std::vector<uint8_t>& datagram);

  RelayProfile& profile() { return profile_; }
  const RelayDirection& from_client() const { return dirs_[0].seen; }
  const RelayDirection& from_server() const { return dirs_[1].seen; }

 private:
  struct Dir {
    explicit Dir(asio::any_io_executor ex) : hold_timer(ex) {}
    RelayDirection seen;
    std::optional<std::vector<uint8_t>> held;
    asio::steady_timer hold_timer;
  };
  void receive(int from);
  void forward(int from, std::vector<uint8_t> datagram);
  void deliver(int from, const std::vector<uint8_t>& datagram);

  RelayProfile profile_;
  std::mt19937_64 rng_;
  asio::ip::udp::socket sockets_[2];  // 0 faces the connecting side, 1 the accepting side
  std::vector<uint8_t> buffers_[2];
  asio::ip::udp::endpoint senders_[2];
  std::optional<asio::ip::udp::endpoint> client_;
  std::optional<asio::ip::udp::endpoint> server_;
  Dir dirs_[2];
  bool running_ = false;
};

struct RelayedSockets {
  std::shared_ptr<asio::ip::udp::socket> client;  // connected to the relay's client side
  std::shared_ptr<asio::ip::udp::socket> server;  // connected to the relay's server side
};

// Two sockets of `io` on 127.0.0.1 joined through `relay`, which is started.
// Their kernel buffers hold a window of unpaced datagrams on loopback.
RelayedSockets join_through(UdpRelay& relay, asio::io_context& io);

}  // namespace test_support
