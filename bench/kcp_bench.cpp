// The reliable-UDP engine moving 8 MiB over a simulated link (20 ms each way),
// clean and at 10% loss. Wall time measures the engine's own cost; the counters
// give the throughput in simulated time and the bytes put on the link per byte delivered.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "kcp/sim.h"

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

BENCHMARK_MAIN();
