// VP8 and VP9 at 1080p through the library's encoder and decoder, each beside a
// bare libvpx loop with the same settings on the same frames, so the figures of
// one run compare directly. The frames are a moving pattern converted to I420
// once, before any measurement.

#include <benchmark/benchmark.h>

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include <libyuv/convert_argb.h>

#include "kestrel/codec/codec.h"
#include "kestrel/codec/convert.h"
#include "kestrel/codec/decoder.h"
#include "kestrel/codec/encode_input.h"
#include "kestrel/codec/vpxcodec.h"

namespace {
// Counts calls of the operator new below from the whole program, whichever thread makes them.
// Relaxed order is enough, as only the total is read. Memory that the C codec libraries take
// through malloc is not included.
std::atomic<uint64_t> g_allocations{0};
}  // namespace

void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure here, while operator new must give
  // a valid pointer even for size 0.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both forms have to use free, because the operator new above takes its memory from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

// Outside the unnamed namespace so that the AV1 half can link to it.
uint64_t video_bench_allocations() { return g_allocations.load(); }

namespace {

using kestrel::common::PixelFormat;
using kestrel::common::RgbFormat;
using kestrel::common::RgbImage;
using kestrel::common::codec::VpxCodec;
namespace codec = kestrel::common::codec;
namespace vpxcodec = kestrel::common::vpxcodec;

constexpr uint32_t kW = 1920, kH = 1080;
constexpr int kFrames = 20;

// Asks for a count by reporting twice that number to the library. Nothing in this half clears the
// probe, so each benchmark that depends on it sets it right before creating its codec.
void force_threads(int threads) {
  codec::set_machine_load_probe([threads] {
    return codec::MachineLoad{uint64_t(threads) * 2, uint64_t(64) << 30, 0.0};
  });
}

// The encoder's input layout, as the library reports it.
const codec::EncodeInputFormat& input_format() {
  // Asked once from a temporary VP9 encoder and copied out before that encoder is gone; the VP8
  // cases use the same layout. The first call leaves the probe at one thread.
  static const codec::EncodeInputFormat f = [] {
    force_threads(1);
    return (*vpxcodec::VpxEncoder::create({kW, kH, 1.0f, VpxCodec::VP9, std::nullopt}, false))->input_format();
  }();
  return f;
}

// BGRA frames of a checkered screen with a scrolling band and a moving box,
// converted once into the encoder layout.
const std::vector<std::vector<uint8_t>>& frames() {
  // Built by the first caller. That build goes through input_format(), so call this before
  // force_threads, or the count just set may be replaced by 1.
  static const auto all = [] {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> bgra(size_t{kW} * kH * 4), mid;
    const std::vector<size_t> stride = {size_t{kW} * 4};
    for (int t = 0; t < kFrames; ++t) {
      for (uint32_t y = 0; y < kH; ++y) {
        // The band is rows 360 to 539 and its pattern moves 4 pixels per frame, by 20 in frame 5;
        // other rows stand still.
        const uint32_t shift = y >= kH / 3 && y < kH / 2 ? uint32_t(t) * 4 : 0;
        for (uint32_t x = 0; x < kW; ++x) {
          uint8_t* p = &bgra[(size_t{y} * kW + x) * 4];
          const uint32_t sx = x + shift;
          const bool check = ((sx / 48) + (y / 48)) % 2 == 0;
          // A box of 384 x 180 that moves 8 right and 4 down per frame. In the last frame, 19, it
          // covers x 152 to 535 and y 76 to 255, still inside the picture.
          const bool box = x >= uint32_t(t) * 8 && x < uint32_t(t) * 8 + 384 && y >= uint32_t(t) * 4 &&
                           y < uint32_t(t) * 4 + 180;
          p[0] = box ? 0xF0 : uint8_t(check ? 40 + y * 150 / kH : 200);
          // This channel wraps on purpose of the cast: sx = 400 gives 280, stored as 24. The other
          // two stay within a byte, at most 237 for p[2].
          p[1] = box ? 0xF0 : uint8_t(sx * 7 / 10);
          p[2] = box ? 0xF0 : uint8_t(check ? 220 : 30 + sx * 200 / kW);
          // I420 has no alpha plane, so this value does not reach the encoder.
          p[3] = 0;
        }
      }
      std::vector<uint8_t> yuv;
      const kestrel::common::convert::FrameRef ref(bgra, kW, kH, stride, PixelFormat::BGRA);
      if (!kestrel::common::convert::frame_to_yuv(ref, input_format(), yuv, mid)) std::abort();
      out.push_back(std::move(yuv));
    }
    return out;
  }();
  return all;
}

VpxCodec codec_of(const benchmark::State& state) { return state.range(0) ? VpxCodec::VP9 : VpxCodec::VP8; }

void BM_LibraryEncode(benchmark::State& state) {
  // Taken before force_threads because the first call changes the probe.
  const auto& in = frames();
  force_threads(int(state.range(1)));
  auto encoder = vpxcodec::VpxEncoder::create({kW, kH, 1.0f, codec_of(state), std::nullopt}, false);
  if (!encoder) {
    state.SkipWithError(encoder.error().message.c_str());
    return;
  }
  int64_t i = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    auto vf = (*encoder)->encode_to_message(in[size_t(i % kFrames)], i * 33);
    ++i;
    // The message holds either a VP9 or a VP8 list, so the case is checked before its first frame
    // is measured.
    if (vf) bytes += (vf->union_case() == message::VideoFrame::UnionCase::kVp9s ? vf->vp9s() : vf->vp8s())
                         .frames.front()
                         .data.size();
    benchmark::DoNotOptimize(vf);
  }
  // kIsRate divides by the elapsed time, which is wall time under UseRealTime.
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes_per_frame"] = double(bytes) / double(std::max<int64_t>(1, i));
}

// The same configuration and controls, written out against libvpx directly.
void BM_BareEncode(benchmark::State& state) {
  const auto& in = frames();
  const bool vp9 = codec_of(state) == VpxCodec::VP9;
  vpx_codec_iface_t* iface = vp9 ? vpx_codec_vp9_cx() : vpx_codec_vp8_cx();
  vpx_codec_enc_cfg_t cfg{};
  vpx_codec_enc_config_default(iface, &cfg, 0);
  // The quantizer range and bitrate come from the library's own function at the same 1.0 quality,
  // so these three settings follow it if its formula changes.
  const auto rate = codec::quality_transform(1.0f, kW, kH, codec::kVpxQuantizerBounds);
  cfg.g_w = kW;
  cfg.g_h = kH;
  cfg.g_timebase = {1, 1000};
  cfg.rc_undershoot_pct = 95;
  // Allows the encoder to drop frames to hold the bitrate, so an encode call may yield no packet
  // and add no bytes.
  cfg.rc_dropframe_thresh = 25;
  cfg.g_threads = unsigned(state.range(1));
  cfg.g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
  cfg.rc_end_usage = VPX_CBR;
  // VP9 would otherwise hold frames back for look-ahead.
  if (vp9) cfg.g_lag_in_frames = 0;
  cfg.kf_mode = VPX_KF_DISABLED;
  cfg.rc_min_quantizer = rate.min_quantizer;
  cfg.rc_max_quantizer = rate.max_quantizer;
  cfg.rc_target_bitrate = rate.target_bitrate;
  vpx_codec_ctx_t ctx{};
  if (vpx_codec_enc_init(&ctx, iface, &cfg, 0) != VPX_CODEC_OK) {
    state.SkipWithError("init failed");
    return;
  }
  if (vp9) {
    vpx_codec_control(&ctx, VP8E_SET_CPUUSED, 7);
    vpx_codec_control(&ctx, VP9E_SET_ROW_MT, 1);
    // A base-2 logarithm that asks for 16 columns; VP9 tiles are at least 256 pixels wide, so at
    // 1920 the encoder settles on 4.
    vpx_codec_control(&ctx, VP9E_SET_TILE_COLUMNS, 4);
  } else {
    vpx_codec_control(&ctx, VP8E_SET_CPUUSED, 12);
  }
  vpx_image_t img{};
  int64_t i = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    // Points img at the frame without a copy, with the same 64-byte alignment as its layout.
    vpx_img_wrap(&img, VPX_IMG_FMT_I420, kW, kH, 64, const_cast<uint8_t*>(in[size_t(i % kFrames)].data()));
    vpx_codec_encode(&ctx, &img, i * 33, 1, 0, VPX_DL_REALTIME);
    ++i;
    // The first pass collects the frame's packets and then flushes with a null picture; the second
    // collects what the flush released. Each pass needs a fresh iterator.
    for (int pass = 0; pass < 2; ++pass) {
      vpx_codec_iter_t iter = nullptr;
      while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&ctx, &iter))
        if (pkt->kind == VPX_CODEC_CX_FRAME_PKT) bytes += pkt->data.frame.sz;
      if (pass == 0) vpx_codec_encode(&ctx, nullptr, -1, 1, 0, VPX_DL_REALTIME);
    }
  }
  vpx_codec_destroy(&ctx);
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes_per_frame"] = double(bytes) / double(std::max<int64_t>(1, i));
}

// The stream both decoders read: the frames above through the library's encoder.
const std::vector<message::EncodedVideoFrame>& stream(VpxCodec c) {
  static std::vector<message::EncodedVideoFrame> streams[2];
  // The comparison serves as the index: VP8 is 0 and VP9 is 1, so each codec keeps its own stream.
  auto& s = streams[c == VpxCodec::VP9];
  if (s.empty()) {
    // Encoded with four threads whatever the case asks for, so every case of a codec decodes the
    // same bytes. The encoder is created before frames() is called, which may set the probe back
    // to one.
    force_threads(4);
    auto e = *vpxcodec::VpxEncoder::create({kW, kH, 1.0f, c, std::nullopt}, false);
    for (int i = 0; i < kFrames; ++i) {
      auto vf = e->encode_to_message(frames()[size_t(i)], i * 33);
      if (!vf) std::abort();  // the loop below needs every frame
      const auto& list = c == VpxCodec::VP9 ? vf->vp9s() : vf->vp8s();
      // Takes all frames of the list, so the decoders wrap at s.size() and do not count on
      // kFrames.
      s.insert(s.end(), list.frames.begin(), list.frames.end());
    }
  }
  return s;
}

void BM_LibraryDecode(benchmark::State& state) {
  // Must precede force_threads: building the stream sets the probe for its own encoder.
  const auto& s = stream(codec_of(state));
  force_threads(int(state.range(1)));
  auto decoder = vpxcodec::VpxDecoder::create(codec_of(state));
  if (!decoder) {
    state.SkipWithError(decoder.error().message.c_str());
    return;
  }
  RgbImage rgb;
  rgb.format = RgbFormat::ABGR;
  message::Chroma chroma{};
  // Reused for each frame, so the list itself does not allocate inside the loop.
  std::vector<message::EncodedVideoFrame> one(1);
  size_t i = 0;
  uint64_t allocations = 0;
  for (auto _ : state) {
    one[0] = s[i++ % s.size()];  // shares the bytes
    // Read after the assignment above, which leaves the cost of filling the list out of the count.
    const uint64_t before = g_allocations.load(std::memory_order_relaxed);
    auto got = (*decoder)->decode_and_convert(one, rgb, chroma);
    // Skips the first round, in which the decoder's buffers are still being set up. i has already
    // been raised, so with 20 frames counting starts at the 21st decode.
    if (i > s.size()) allocations += g_allocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(got);
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["allocs_per_frame"] = double(allocations) / double(std::max<size_t>(1, i));
}

void BM_BareDecode(benchmark::State& state) {
  const auto& s = stream(codec_of(state));
  vpx_codec_iface_t* iface = codec_of(state) == VpxCodec::VP9 ? vpx_codec_vp9_dx() : vpx_codec_vp8_dx();
  vpx_codec_dec_cfg_t cfg{};
  cfg.threads = unsigned(state.range(1));
  vpx_codec_ctx_t ctx{};
  if (vpx_codec_dec_init(&ctx, iface, &cfg, 0) != VPX_CODEC_OK) {
    state.SkipWithError("init failed");
    return;
  }
  std::vector<uint8_t> rgb(size_t{kW} * 4 * kH);
  size_t i = 0;
  for (auto _ : state) {
    const auto& f = s[i++ % s.size()];
    const vpx_image_t* last = nullptr;
    // Each frame is decoded and then flushed with null data, which makes a threaded decoder hand
    // over what it still holds. Pictures are drained after both calls and the last one wins.
    for (const uint8_t* data : {f.data.data(), static_cast<const uint8_t*>(nullptr)}) {
      vpx_codec_decode(&ctx, data, data ? unsigned(f.data.size()) : 0, nullptr, 0);
      vpx_codec_iter_t iter = nullptr;
      while (const vpx_image_t* img = vpx_codec_get_frame(&ctx, &iter)) last = img;
    }
    // The picture is still owned by the decoder, so it is converted before the next decode call.
    if (last)
      libyuv::I420ToABGR(last->planes[0], last->stride[0], last->planes[1], last->stride[1], last->planes[2],
                         last->stride[2], rgb.data(), int(kW * 4), int(last->d_w), int(last->d_h));
    benchmark::DoNotOptimize(rgb.data());
  }
  vpx_codec_destroy(&ctx);
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// Arguments: codec (0 VP8, 1 VP9), threads.
void codec_threads(benchmark::internal::Benchmark* b) {
  // Four cases, VP9 first. The order within Args must match what codec_of and the benchmarks read:
  // range(0) is the codec, range(1) the thread count.
  for (int codec : {1, 0})
    for (int threads : {1, 4}) b->Args({codec, threads});
  b->ArgNames({"vp9", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_LibraryEncode)->Apply(codec_threads);
BENCHMARK(BM_BareEncode)->Apply(codec_threads);
BENCHMARK(BM_LibraryDecode)->Apply(codec_threads);
BENCHMARK(BM_BareDecode)->Apply(codec_threads);

}  // namespace

// Supplies main for the AV1 half too, whose benchmarks register themselves in the same list.
BENCHMARK_MAIN();
