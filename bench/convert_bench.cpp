// BGRA into I420 through the library's conversion beside a bare libyuv call on
// the same buffers, so the figures of one run compare directly. The allocation
// counter shows that the steady state reuses the caller's buffers.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include <libyuv/convert_from_argb.h>

#include "kestrel/codec/convert.h"

namespace {
// Atomic because an allocation on another thread would also land here; relaxed order is enough,
// since only the total matters.
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// Replaces the global operator for the whole program, so vector growth is counted too. malloc(0)
// may return null, which would turn a valid empty request into bad_alloc, hence the minimum of one
// byte.
void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Must stay paired with the malloc above; the sized overload frees the same way.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using kestrel::common::PixelFormat;
using kestrel::common::codec::EncodeInputFormat;

constexpr size_t kW = 1920, kH = 1080;

// The layout a 64-aligned encoder asks for at 1080p.
EncodeInputFormat target_1080p() {
  // The planes lie back to back: U starts at 1920 * 1080 = 2073600, V 518400 bytes later at
  // 2592000.
  return EncodeInputFormat{PixelFormat::I420, {1920, 960, 960, 0}, kW, kH, kW * kH, kW * kH + 960 * 540};
}

std::vector<uint8_t> picture() {
  std::vector<uint8_t> data(kW * 4 * kH);
  // Repeatable noise, so both benchmarks convert identical bytes: i = 1 gives 0x9E, i = 2 gives
  // 0x3C.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 2654435761u >> 24);
  return data;
}

void BM_LibraryBgraToI420(benchmark::State& state) {
  const std::vector<uint8_t> data = picture();
  const std::vector<size_t> stride = {kW * 4};
  const kestrel::common::convert::FrameRef frame(data, kW, kH, stride, PixelFormat::BGRA);
  const EncodeInputFormat target = target_1080p();
  std::vector<uint8_t> out, mid;
  // Runs once before the counter is read, so first-call growth of out and mid stays out of the
  // figure.
  if (!kestrel::common::convert::frame_to_yuv(frame, target, out, mid)) state.SkipWithError("conversion failed");
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    auto got = kestrel::common::convert::frame_to_yuv(frame, target, out, mid);
    benchmark::DoNotOptimize(got);
  }
  // One allocation in each call would show as 1, full reuse as 0.
  state.counters["allocs_per_frame"] =
      benchmark::Counter(double(g_allocations.load() - before) / double(state.iterations()));
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_LibraryBgraToI420)->Unit(benchmark::kMicrosecond);

void BM_BareArgbToI420(benchmark::State& state) {
  const std::vector<uint8_t> data = picture();
  const EncodeInputFormat t = target_1080p();
  // Takes 4147200 bytes, more than the 3110400 the three planes fill.
  std::vector<uint8_t> out(t.stride[0] * kH * 2);
  for (auto _ : state) {
    // libyuv names ARGB by little-endian word, so its bytes in memory are B, G, R, A, matching the
    // BGRA input.
    int rc = libyuv::ARGBToI420(data.data(), int(kW * 4), out.data(), int(t.stride[0]), out.data() + t.u_offset,
                                int(t.stride[1]), out.data() + t.v_offset, int(t.stride[1]), int(kW), int(kH));
    benchmark::DoNotOptimize(rc);
    // Makes the compiler treat the written planes as observed.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_BareArgbToI420)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
