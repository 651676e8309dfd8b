// One forwarded TCP connection through a multiplexed tunnel, beside a socat relay
// and the plain forward (the same framed stream pair relaying raw bytes), all on
// loopback and in the same run; bulk transfer over a tunnel whose own connection
// crosses the NAT tests' delaying wire (a wirefilter, needs root); and the memory
// an open channel costs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include <asio.hpp>
#include <benchmark/benchmark.h>

#include "base/port_forward/channel.h"
#include "nat_topology.h"
#include "tunnel_pair.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

int listen_loopback(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 512) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(sa.sin_port);
  return fd;
}

int connect_loopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  for (int i = 0; i < 200; ++i) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(fd);
  return -1;
}

// The far end: reads the announced number of bytes and answers with one byte.
struct SinkTarget {
  uint16_t port = 0;
  int fd = -1;
  std::thread thread;
  SinkTarget() {
    fd = listen_loopback(port);
    thread = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([c] {
          std::vector<char> buf(1 << 18);
          for (;;) {
            uint64_t want = 0;
            size_t have = 0;
            while (have < sizeof want) {
              const ssize_t n = ::read(c, reinterpret_cast<char*>(&want) + have, sizeof want - have);
              if (n <= 0) {
                ::close(c);
                return;
              }
              have += static_cast<size_t>(n);
            }
            while (want > 0) {
              const ssize_t n = ::read(c, buf.data(), std::min<uint64_t>(want, buf.size()));
              if (n <= 0) {
                ::close(c);
                return;
              }
              want -= static_cast<uint64_t>(n);
            }
            const char ack = 1;
            if (::write(c, &ack, 1) != 1) {
              ::close(c);
              return;
            }
          }
        }).detach();
      }
    });
  }
  ~SinkTarget() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    thread.join();
  }
  std::string target() const { return "127.0.0.1:" + std::to_string(port); }
};

// Sends `bytes` through an open connection and waits for the far end's answer; seconds.
double push(int fd, uint64_t bytes) {
  static const std::vector<char> chunk(1 << 18, 'x');
  const auto start = Clock::now();
  if (::write(fd, &bytes, sizeof bytes) != sizeof bytes) return -1;
  for (uint64_t left = bytes; left > 0;) {
    const ssize_t n = ::write(fd, chunk.data(), std::min<uint64_t>(left, chunk.size()));
    if (n <= 0) return -1;
    left -= static_cast<uint64_t>(n);
  }
  char ack = 0;
  if (::read(fd, &ack, 1) != 1) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A loop on a thread of its own, kept alive until stopped.
struct LoopThread {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~LoopThread() {
    work.reset();
    io.stop();
    thread.join();
  }
  template <class F>
  void run_sync(F f) {
    std::promise<void> done;
    asio::post(io, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }
};

// The tunnel's own connection from site A to the WAN server, so that it crosses
// router A's delaying wire; the target and the local clients stay on loopback.
std::optional<test::TunnelPair::Streams> wired_streams(asio::io_context& near_io, asio::io_context& far_io,
                                                       const test_support::NatTopology& topo) {
  using test_support::NatTopology;
  const int listen_fd = NatTopology::socket_in(topo.wan(), AF_INET, SOCK_STREAM, 0);
  const int near_fd = NatTopology::socket_in(topo.site_a(), AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, NatTopology::kWanServer, &sa.sin_addr);
  socklen_t len = sizeof sa;
  if (listen_fd < 0 || near_fd < 0 || ::bind(listen_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listen_fd, 1) != 0 || ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    if (listen_fd >= 0) ::close(listen_fd);
    if (near_fd >= 0) ::close(near_fd);
    return std::nullopt;
  }
  tcp::acceptor far_acceptor(far_io, tcp::v4(), listen_fd);
  tcp::socket near(near_io, tcp::v4(), near_fd);
  asio::error_code ec;
  near.connect({asio::ip::make_address(NatTopology::kWanServer), ntohs(sa.sin_port)}, ec);
  if (ec) return std::nullopt;
  tcp::socket far = far_acceptor.accept(ec);
  if (ec) return std::nullopt;
  return test::TunnelPair::Streams{test::framed_stream(std::move(near)), test::framed_stream(std::move(far))};
}

// The controlling side's listener of a tunnel: every accepted connection becomes a channel.
struct TunnelEntry {
  LoopThread controlling, controlled;
  std::unique_ptr<test::TunnelPair> pair;
  std::unique_ptr<tcp::acceptor> acceptor;
  uint16_t port = 0;
  // With `topo`, the tunnel's connection crosses its delaying wire; `pair` stays empty when it cannot.
  explicit TunnelEntry(const std::string& target, uint16_t target_port,
                       const test_support::NatTopology* topo = nullptr) {
    controlling.run_sync([&] {
      if (topo) {
        auto streams = wired_streams(controlling.io, controlled.io, *topo);
        if (!streams) return;
        pair = std::make_unique<test::TunnelPair>(controlling.io, controlled.io, std::move(*streams), target);
      } else {
        pair = std::make_unique<test::TunnelPair>(controlling.io, controlled.io, target);
      }
      acceptor = std::make_unique<tcp::acceptor>(controlling.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      port = acceptor->local_endpoint().port();
      asio::co_spawn(controlling.io, accept_loop(target_port), asio::detached);
    });
  }
  ~TunnelEntry() {
    controlling.run_sync([&] {
      acceptor.reset();
      if (pair) pair->listener_stop->close();
    });
  }
  asio::awaitable<void> accept_loop(uint16_t target_port) {
    for (;;) {
      auto [ec, s] = co_await acceptor->async_accept(kAsTuple);
      if (ec) co_return;
      s.set_option(tcp::no_delay(true));
      (void)port_forward_mux::open_channel(pair->tunnel, "127.0.0.1", target_port, std::move(s), {});
    }
  }
};

// The plain forward: each accepted connection relayed as raw bytes over its own framed stream pair.
struct PlainEntry {
  LoopThread near_loop, far_loop;
  std::unique_ptr<tcp::acceptor> acceptor;
  uint16_t port = 0;
  uint16_t target_port;
  explicit PlainEntry(uint16_t target) : target_port(target) {
    near_loop.run_sync([&] {
      acceptor = std::make_unique<tcp::acceptor>(near_loop.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      port = acceptor->local_endpoint().port();
      asio::co_spawn(near_loop.io, accept_loop(), asio::detached);
    });
  }
  ~PlainEntry() {
    near_loop.run_sync([&] { acceptor.reset(); });
  }
  static asio::awaitable<void> socket_to_stream(std::shared_ptr<tcp::socket> s,
                                                std::shared_ptr<wyq_common::Stream> st) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), kAsTuple);
      if (ec) co_return;
      if (!co_await st->send_raw(wyq_common::Bytes(buf.begin(), buf.begin() + static_cast<long>(n)))) co_return;
    }
  }
  static asio::awaitable<void> stream_to_socket(std::shared_ptr<wyq_common::Stream> st,
                                                std::shared_ptr<tcp::socket> s) {
    for (;;) {
      auto item = co_await st->next();
      if (!item || !*item) co_return;
      auto [ec, n] = co_await asio::async_write(*s, asio::buffer(**item), kAsTuple);
      (void)n;
      if (ec) co_return;
    }
  }
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, s] = co_await acceptor->async_accept(kAsTuple);
      if (ec) co_return;
      s.set_option(tcp::no_delay(true));
      auto [near, far] = test::stream_pair(near_loop.io, far_loop.io);
      near->set_raw();
      far->set_raw();
      auto local = std::make_shared<tcp::socket>(std::move(s));
      asio::co_spawn(near_loop.io, socket_to_stream(local, near), asio::detached);
      asio::co_spawn(near_loop.io, stream_to_socket(near, local), asio::detached);
      asio::post(far_loop.io, [this, far] {
        asio::co_spawn(
            far_loop.io,
            [this, far]() -> asio::awaitable<void> {
              auto t = std::make_shared<tcp::socket>(far_loop.io);
              auto [cec] = co_await t->async_connect({asio::ip::make_address("127.0.0.1"), target_port}, kAsTuple);
              if (cec) co_return;
              t->set_option(tcp::no_delay(true));
              asio::co_spawn(far_loop.io, socket_to_stream(t, far), asio::detached);
              co_await stream_to_socket(far, t);
            },
            asio::detached);
      });
    }
  }
};

// socat as the stock relay, forking per connection.
struct SocatEntry {
  pid_t pid = -1;
  uint16_t port = 0;
  explicit SocatEntry(uint16_t target) {
    const int probe = listen_loopback(port);
    ::close(probe);
    const std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork,nodelay";
    const std::string connect = "TCP:127.0.0.1:" + std::to_string(target) + ",nodelay";
    const char* argv[] = {"/usr/bin/socat", "-b", "65536", listen.c_str(), connect.c_str(), nullptr};
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid = -1;
  }
  ~SocatEntry() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Mean throughput in MB/s of `rounds` pushes of `bytes` through one connection to `port`.
double throughput(uint16_t port, uint64_t bytes, int rounds) {
  const int fd = connect_loopback(port);
  if (fd < 0) return 0;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  (void)push(fd, 1 << 20);  // warm-up: connects the far side
  double seconds = 0;
  for (int i = 0; i < rounds; ++i) {
    const double s = push(fd, bytes);
    if (s < 0) {
      ::close(fd);
      return 0;
    }
    seconds += s;
  }
  ::close(fd);
  return static_cast<double>(bytes) * rounds / seconds / 1e6;
}

void BM_TunnelOnLoopback(benchmark::State& state) {
  SinkTarget target;
  TunnelEntry tunnel(target.target(), target.port);
  SocatEntry socat(target.port);
  PlainEntry plain(target.port);
  if (socat.pid < 0) {
    state.SkipWithError("socat is missing (scripts/install-deps)");
    return;
  }
  const uint64_t bytes = 64 << 20;
  double t = 0, s = 0, p = 0, raw = 0;
  for (auto _ : state) {
    t = throughput(tunnel.port, bytes, 3);
    s = throughput(socat.port, bytes, 3);
    p = throughput(plain.port, bytes, 3);
    raw = throughput(target.port, bytes, 3);
  }
  state.counters["tunnel_MBps"] = t;
  state.counters["socat_MBps"] = s;
  state.counters["plain_MBps"] = p;
  state.counters["direct_MBps"] = raw;
  state.counters["tunnel_per_socat"] = s > 0 ? t / s : 0;
  state.counters["tunnel_per_plain"] = p > 0 ? t / p : 0;
}
BENCHMARK(BM_TunnelOnLoopback)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Per-channel throughput behind a 50 ms round trip, one channel and ten at once,
// beside the window's bound 262144 bytes per round trip.
void BM_TunnelBehindDelay(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  if (::geteuid() != 0) {
    state.SkipWithError("needs root for the delaying wire (network namespaces)");
    return;
  }
  // 25 ms each way on router A's wire: the tunnel's connection crosses it twice a round trip.
  test_support::NatTopology topo(test_support::NatOptions{.delay_ms = 25});
  if (!topo.ok()) {
    state.SkipWithError("the delaying wire did not come up");
    return;
  }
  const auto rtt = test_support::NatTopology::ping(topo.site_a(), test_support::NatTopology::kWanServer,
                                                   std::chrono::milliseconds(1000));
  SinkTarget target;
  TunnelEntry tunnel(target.target(), target.port, &topo);
  if (!tunnel.pair) {
    state.SkipWithError("the tunnel's connection over the wire failed");
    return;
  }
  const uint64_t bytes = 8 << 20;
  std::vector<double> rates(static_cast<size_t>(channels));
  for (auto _ : state) {
    std::vector<std::thread> clients;
    for (int i = 0; i < channels; ++i) {
      clients.emplace_back([&, i] { rates[static_cast<size_t>(i)] = throughput(tunnel.port, bytes, 2); });
    }
    for (auto& c : clients) c.join();
  }
  double sum = 0, least = rates.empty() ? 0 : rates[0];
  for (double r : rates) {
    sum += r;
    least = std::min(least, r);
  }
  const double bound = base::port_forward::kChannelWindow / 0.050 / 1e6;
  // Credit comes back in steps of the return threshold, so up to that much of the
  // window waits for its update: at most (window - threshold) is in flight per RTT.
  const double share_left =
      1.0 - static_cast<double>(base::port_forward::kUpdateThreshold + 1) / base::port_forward::kChannelWindow;
  state.counters["channels"] = channels;
  state.counters["per_channel_MBps_min"] = least;
  state.counters["all_MBps"] = sum;
  state.counters["window_bound_MBps"] = bound;
  state.counters["min_per_bound"] = least / bound;
  state.counters["ping_rtt_ms"] = rtt ? static_cast<double>(rtt->count()) / 1e3 : 0;
  state.counters["min_per_threshold_bound"] = least / (bound * share_left);
  if (channels == 1) {
    std::fprintf(stderr,
                 "bench_port_forward: one channel at 50 ms RTT (ping %.1f ms) %.2f MB/s, %.2f of window/RTT "
                 "(goal >= 0.8: %s); the window's fixed return threshold allows %.2f of it, reached %.2f\n",
                 rtt ? static_cast<double>(rtt->count()) / 1e3 : 0.0, least, least / bound,
                 least / bound >= 0.8 ? "met" : "MISSED", share_left, least / (bound * share_left));
  }
}
BENCHMARK(BM_TunnelBehindDelay)->Arg(1)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Memory of idle open channels: each holds a local connection, its target connection and both ends' state.
long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

void BM_MemoryPerOpenChannel(benchmark::State& state) {
  SinkTarget target;
  TunnelEntry tunnel(target.target(), target.port);
  const int channels = static_cast<int>(state.range(0));
  std::vector<int> fds;
  // A first channel that has moved data, so the loops' own buffers are counted before.
  fds.push_back(connect_loopback(tunnel.port));
  (void)push(fds.back(), 1 << 20);
  const long before = rss_kib();
  for (auto _ : state) {
    for (int i = 0; i < channels; ++i) {
      fds.push_back(connect_loopback(tunnel.port));
      (void)push(fds.back(), 4096);  // each channel open end to end and used once
    }
  }
  const long after = rss_kib();
  state.counters["channels"] = channels;
  state.counters["KiB_per_channel"] = static_cast<double>(after - before) / channels;
  for (int fd : fds) ::close(fd);
}
BENCHMARK(BM_MemoryPerOpenChannel)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
