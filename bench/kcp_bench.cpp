// The reliable-UDP engine moving 8 MiB over a simulated link (20 ms each way),
// clean and at 10% loss. Wall time measures the engine's own cost; the counters
// give the throughput in simulated time and the bytes put on the link per byte delivered.
//
// Then the whole stream over real UDP on 127.0.0.1 through a relay (its own thread)
// that drops and reorders with a fixed seed: goodput of an 8 MiB transfer, and the
// median and 99th-percentile round trip of 1 KiB echoes.

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "kcp/sim.h"
#include "udp_relay.h"
#include "wyq_common/kcp_stream/kcp_stream.h"

namespace {

constexpr uint64_t kTotal = 8 * 1024 * 1024;

void BM_Transfer(benchmark::State& state) {
  const double loss = static_cast<double>(state.range(0)) / 100;
  const kcp::sim::LinkProfile link{.loss = loss, .duplicate = 0, .reorder = 0, .delay_ms = 20, .reorder_spread_ms = 0};
  uint64_t simulated_ms = 0;
  uint64_t wire_bytes = 0;
  for (auto _ : state) {
    kcp::sim::Pair pair(1, kcp::Settings{}, link, link);
    const auto result = kcp::sim::transfer(pair, kTotal, 3'600'000);
    if (!result.finished || !result.intact) {
      state.SkipWithError("transfer incomplete");
      return;
    }
    simulated_ms += result.elapsed_ms;
    wire_bytes += pair.stats(0).bytes + pair.stats(1).bytes;
  }
  const double runs = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  state.counters["sim_MiB_per_s"] = static_cast<double>(kTotal) / (1024.0 * 1024.0) * runs * 1000.0 /
                                    static_cast<double>(simulated_ms);
  state.counters["wire_per_byte"] = static_cast<double>(wire_bytes) / (runs * static_cast<double>(kTotal));
}

}  // namespace

BENCHMARK(BM_Transfer)->Arg(0)->Arg(10)->ArgName("loss_pct")->Unit(benchmark::kMillisecond);

namespace {

using Clock = std::chrono::steady_clock;
using kcp_stream::KcpStream;

// The relay on a thread of its own, the two streams on the caller's context.
struct RelayLink {
  explicit RelayLink(double loss)
      : relay(relay_io.get_executor(), {.loss = loss, .reorder = loss / 2, .seed = 1234}) {
    auto sockets = test_support::join_through(relay, io);
    client = std::move(sockets.client);
    server = std::move(sockets.server);
    relay_thread = std::thread([this] {
      auto guard = asio::make_work_guard(relay_io);
      relay_io.run();
    });
  }
  ~RelayLink() {
    asio::post(relay_io, [this] { relay.stop(); relay_io.stop(); });
    relay_thread.join();
  }

  // Runs `body` on the streams' context to its end.
  template <typename F>
  void run(F body) {
    bool done = false;
    asio::co_spawn(io, body(), [&](std::exception_ptr) { done = true; });
    while (!done) io.run_one();
    io.restart();
  }

  asio::awaitable<bool> open() {
    using namespace asio::experimental::awaitable_operators;
    auto ex = io.get_executor();
    auto a = kcp_stream::Endpoint::create(ex, [](uint32_t) { return kcp_stream::default_params(); });
    auto c = kcp_stream::Endpoint::create(ex, [](uint32_t) { return kcp_stream::default_params(); });
    auto [accepted, connected] = co_await (KcpStream::accept(a, server, std::nullopt, 10000) &&
                                           KcpStream::connect(c, client, std::nullopt, 10000));
    if (!accepted || !connected) co_return false;
    server_stream = std::move(*accepted);
    client_stream = std::move(*connected);
    co_return true;
  }

  asio::io_context io;
  asio::io_context relay_io;
  test_support::UdpRelay relay;
  KcpStream::Socket client;
  KcpStream::Socket server;
  std::unique_ptr<KcpStream> client_stream;
  std::unique_ptr<KcpStream> server_stream;
  std::thread relay_thread;
};

asio::awaitable<bool> write_all(KcpStream& s, std::span<const uint8_t> data) {
  while (!data.empty()) {
    auto n = co_await s.write_some(data);
    if (!n || *n == 0) co_return false;
    data = data.subspan(*n);
  }
  co_return true;
}

asio::awaitable<bool> read_exactly(KcpStream& s, std::span<uint8_t> data) {
  while (!data.empty()) {
    auto n = co_await s.read_some(data);
    if (!n || *n == 0) co_return false;
    data = data.subspan(*n);
  }
  co_return true;
}

void BM_RelayTransfer(benchmark::State& state) {
  const double loss = static_cast<double>(state.range(0)) / 100;
  std::vector<uint8_t> data(kTotal);
  for (size_t i = 0; i < data.size(); ++i) data[i] = kcp::sim::pattern_byte(i);
  std::vector<uint8_t> got(kTotal);
  double seconds = 0;
  for (auto _ : state) {
    RelayLink link(loss);
    bool ok = false;
    link.run([&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      if (!co_await link.open()) co_return;
      const auto start = Clock::now();
      auto [sent, received] = co_await (write_all(*link.client_stream, data) && read_exactly(*link.server_stream, got));
      seconds += std::chrono::duration<double>(Clock::now() - start).count();
      ok = sent && received && got == data;
      state.counters["up_datagrams"] = static_cast<double>(link.relay.from_client().datagrams);
      state.counters["down_datagrams"] = static_cast<double>(link.relay.from_server().datagrams);
      state.counters["out_dropped"] = static_cast<double>(link.client_stream->endpoint().stats().output_dropped);
    });
    if (!ok) {
      state.SkipWithError("transfer failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  state.counters["goodput_MB_per_s"] =
      static_cast<double>(kTotal) * static_cast<double>(state.iterations()) / seconds / 1e6;
}

void BM_RelayEcho(benchmark::State& state) {
  const double loss = static_cast<double>(state.range(0)) / 100;
  constexpr int kEchoes = 300;
  RelayLink link(loss);
  bool opened = false;
  link.run([&]() -> asio::awaitable<void> { opened = co_await link.open(); });
  if (!opened) {
    state.SkipWithError("no connection");
    return;
  }
  std::vector<double> rtts;
  std::vector<uint8_t> ping(1024, 0x5A), pong(1024), echo(1024);
  for (auto _ : state) {
    bool ok = true;
    link.run([&]() -> asio::awaitable<void> {
      for (int i = 0; i < kEchoes && ok; ++i) {
        const auto start = Clock::now();
        ok = co_await write_all(*link.client_stream, ping) && co_await read_exactly(*link.server_stream, echo) &&
             co_await write_all(*link.server_stream, echo) && co_await read_exactly(*link.client_stream, pong);
        rtts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    });
    if (!ok) {
      state.SkipWithError("echo failed");
      return;
    }
  }
  std::sort(rtts.begin(), rtts.end());
  state.counters["rtt_p50_ms"] = rtts[rtts.size() / 2];
  state.counters["rtt_p99_ms"] = rtts[std::min(rtts.size() - 1, rtts.size() * 99 / 100)];
}

}  // namespace

BENCHMARK(BM_RelayTransfer)->Arg(0)->Arg(5)->Arg(10)->ArgName("loss_pct")->Unit(benchmark::kMillisecond)->Iterations(1);
// A lost datagram costs an echo a resend, so the tail of a lossy case rests on a few
// echoes: the percentiles come from all iterations together, enough for a p99 that
// holds from run to run.
BENCHMARK(BM_RelayEcho)->Arg(0)->Iterations(1)->ArgName("loss_pct")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayEcho)->Arg(5)->Arg(10)->Iterations(8)->ArgName("loss_pct")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
