// Decoding every embedded file of a page, as the framework does when the windows
// load it, beside a bare memcpy of the same decompressed sizes in the same run
// (counter "x_memcpy"). Sets: the tests' small fixture; a page of realistic
// make-up (0.5 MB script, 80 KB style sheet, two 100 KB fonts, a 300 KB image);
// one with the shipped page's sizes (1 MB fonts, a 1.3 MB logo); and the shipped
// page itself. The goal is the whole set in 10 ms.

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_full_assets/assets.h"
#include "bench_realistic_assets/assets.h"
#include "brotli_decode.h"
#include "embed_fixture_assets/assets.h"
#include "pellam_assets/assets.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::vector<std::string> paths_under(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.push_back("/" + fs::relative(e.path(), root).generic_string());
  return out;
}

void decode_all(benchmark::State& state, const webview::Assets& assets, const fs::path& folder) {
  std::vector<const webview::Asset*> files;
  std::vector<std::string> sources, copies;
  size_t total = 0, packed = 0;
  for (const std::string& path : paths_under(folder)) {
    const webview::Asset* a = assets.find(path);
    auto bytes = a ? embed_test::brotli_decode(a->brotli) : std::nullopt;
    if (!bytes) {
      state.SkipWithError(("cannot decode " + path).c_str());
      return;
    }
    files.push_back(a);
    total += bytes->size();
    packed += a->brotli.size();
    copies.emplace_back(bytes->size(), '\0');
    sources.push_back(std::move(*bytes));
  }
  double decode_s = 0, copy_s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (const webview::Asset* a : files) {
      auto bytes = embed_test::brotli_decode(a->brotli);
      benchmark::DoNotOptimize(bytes);
    }
    const auto t1 = Clock::now();
    for (size_t i = 0; i < sources.size(); ++i) std::memcpy(copies[i].data(), sources[i].data(), sources[i].size());
    benchmark::DoNotOptimize(copies.data());
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    const double d = std::chrono::duration<double>(t1 - t0).count();
    decode_s += d;
    copy_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(d);
  }
  const double n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total));
  state.counters["files"] = static_cast<double>(files.size());
  state.counters["MB"] = static_cast<double>(total) / 1e6;
  state.counters["packed_MB"] = static_cast<double>(packed) / 1e6;
  state.counters["decode_ms"] = decode_s * 1e3 / n;
  state.counters["memcpy_ms"] = copy_s * 1e3 / n;
  state.counters["x_memcpy"] = copy_s > 0 ? decode_s / copy_s : 0;
}

void BM_DecodeFixture(benchmark::State& state) {
  decode_all(state, embed_fixture_assets::embedded(), PT_EMBED_FIXTURE);
}
BENCHMARK(BM_DecodeFixture)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_DecodeRealisticPage(benchmark::State& state) {
  decode_all(state, bench_realistic_assets::embedded(), PT_BENCH_REALISTIC);
}
BENCHMARK(BM_DecodeRealisticPage)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DecodeFullSizePage(benchmark::State& state) { decode_all(state, bench_full_assets::embedded(), PT_BENCH_FULL); }
BENCHMARK(BM_DecodeFullSizePage)->UseManualTime()->Unit(benchmark::kMillisecond);

// The page the program ships, as built into it.
void BM_DecodeShippedPage(benchmark::State& state) { decode_all(state, pellam_assets::embedded(), PT_BENCH_PAGE); }
BENCHMARK(BM_DecodeShippedPage)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
