// AV1 at 1080p through the library's encoder and decoder beside bare libaom loops
// with the same settings on the same pre-converted frames, so the figures of one
// run compare directly. Threads are forced through the machine-load probe.

#include <benchmark/benchmark.h>

#include <aom/aom_decoder.h>
#include <aom/aom_encoder.h>
#include <aom/aomcx.h>
#include <aom/aomdx.h>
#include <libyuv/convert_argb.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "kestrel/codec/aom.h"
#include "kestrel/codec/convert.h"

// Counted by the operator new of the VP8/VP9 half of this benchmark.
uint64_t video_bench_allocations();

namespace {

using namespace kestrel::common;

constexpr uint32_t kW = 1920, kH = 1080;
// The encode loops wrap around these, so after frame 7 the picture jumps back to frame 0.
constexpr int kFrames = 8;

// The probe reports twice the wanted count: 4 threads are asked for with a 8 in the first field.
// It stays set until the next set_machine_load_probe call, so n is captured by value.
void force_threads(uint32_t n) {
  codec::set_machine_load_probe([n] { return codec::MachineLoad{2ull * n, 64ull << 30, 0.0}; });
}

// Screen-like frames: a gradient, a scrolling band and a moving square, in the
// encoder's I420 layout.
const std::vector<std::vector<uint8_t>>& frames(const codec::EncodeInputFormat& fmt) {
  // Filled by the first call and returned as it is afterwards, whatever fmt a later call passes.
  // That holds because each caller passes the result of layout_1080p().
  static std::vector<std::vector<uint8_t>> out;
  if (!out.empty()) return out;
  std::vector<uint8_t> bgra(size_t{kW} * kH * 4);
  const size_t stride = kW * 4;
  for (int i = 0; i < kFrames; ++i) {
    for (size_t y = 0; y < kH; ++y)
      for (size_t x = 0; x < kW; ++x) {
        uint8_t* p = &bgra[(y * kW + x) * 4];
        // A 300 x 300 square that moves 40 pixels right per frame: in frame 3 it covers x 120 to
        // 419.
        const bool square = x >= size_t(i) * 40 && x < size_t(i) * 40 + 300 && y >= 200 && y < 500;
        // Stripes 16 pixels wide that shift by half a stripe per frame; between the lit stripes
        // the gradient shows through.
        const bool band = y >= 700 && y < 730 && ((x + size_t(i) * 8) / 16) % 2 == 0;
        // The gradients fit a byte without wrapping: at the last pixel they reach 199, 199 and
        // (1919 + 1079) / 12 = 249.
        p[0] = square ? 200 : band ? 240 : uint8_t(x * 200 / kW);
        p[1] = square ? 40 : band ? 240 : uint8_t(y * 200 / kH);
        p[2] = square ? 90 : band ? 240 : uint8_t((x + y) / 12);
        p[3] = 255;
      }
    convert::FrameRef ref(bgra, kW, kH, std::span<const size_t>(&stride, 1), PixelFormat::BGRA);
    std::vector<uint8_t> dst, mid;
    if (!convert::frame_to_yuv(ref, fmt, dst, mid)) std::abort();
    out.push_back(std::move(dst));
  }
  return out;
}

// Creates an encoder just to ask for its input layout. It leaves the probe at one thread, so
// callers that want another count must call force_threads after it.
codec::EncodeInputFormat layout_1080p() {
  force_threads(1);
  auto e = aom::AomEncoder::create(codec::AomEncoderConfig{kW, kH, 1.0f, std::nullopt}, false);
  if (!e) std::abort();
  return (*e)->input_format();
}

void BM_LibraryAv1Encode(benchmark::State& state) {
  const auto fmt = layout_1080p();
  const auto& input = frames(fmt);
  force_threads(uint32_t(state.range(0)));
  auto e = aom::AomEncoder::create(codec::AomEncoderConfig{kW, kH, 1.0f, std::nullopt}, false);
  // The probe is dropped before the result is checked, so a failed creation does not leave it set
  // for the next benchmark.
  codec::set_machine_load_probe(nullptr);
  if (!e) return state.SkipWithError("encoder creation failed");
  int64_t pts = 0;
  for (auto _ : state) {
    // Timestamps keep growing while the pictures repeat: step 9 sends frame 1 with time 297.
    auto vf = (*e)->encode_to_message(input[pts % kFrames], pts * 33);
    if (!vf) return state.SkipWithError(vf.error().what().c_str());
    benchmark::DoNotOptimize(vf);
    ++pts;
  }
  state.SetItemsProcessed(state.iterations());
}

// The same configuration and controls as the library, written out for 1080p:
// the real-time, speed-10 screen settings.
void BM_BareAomEncode(benchmark::State& state) {
  const auto fmt = layout_1080p();
  const auto& input = frames(fmt);
  const auto threads = unsigned(state.range(0));
  aom_codec_iface_t* iface = aom_codec_av1_cx();
  aom_codec_enc_cfg_t cfg;
  // Fills the whole structure first; the lines below then override single fields, so this call has
  // to stay ahead of them.
  aom_codec_enc_config_default(iface, &cfg, AOM_USAGE_REALTIME);
  cfg.g_usage = AOM_USAGE_REALTIME;
  cfg.g_w = kW;
  cfg.g_h = kH;
  cfg.g_threads = threads;
  // One tick is a millisecond, which gives the pts * 33 below a pace of about 30 frames per
  // second.
  cfg.g_timebase = {1, 1000};
  cfg.g_input_bit_depth = 8;
  cfg.g_profile = 0;
  cfg.g_error_resilient = 0;
  cfg.g_pass = AOM_RC_ONE_PASS;
  // No look-ahead, so a frame's packet can be collected right after its encode call, without a
  // flush.
  cfg.g_lag_in_frames = 0;
  cfg.rc_end_usage = AOM_CBR;
  cfg.rc_undershoot_pct = 50;
  cfg.rc_overshoot_pct = 50;
  cfg.rc_buf_sz = 1000;
  cfg.rc_buf_initial_sz = 600;
  cfg.rc_buf_optimal_sz = 600;
  // No automatic key frames: after the first one the stream is made of inter frames, also where
  // the pictures wrap around.
  cfg.kf_mode = AOM_KF_DISABLED;
  // The quantizer range and the bitrate, in kilobits per second, are literals and do not follow kW
  // and kH.
  cfg.rc_min_quantizer = 15;
  cfg.rc_max_quantizer = 35;
  cfg.rc_target_bitrate = 2073;
  aom_codec_ctx_t ctx;
  if (aom_codec_enc_init(&ctx, iface, &cfg, 0) != AOM_CODEC_OK) return state.SkipWithError("init failed");
  // The control takes a base-2 logarithm: 4 threads give 2, which means 4 tile columns, and 1
  // thread gives 0, a single column.
  const int tiles = threads >= 4 ? 2 : threads >= 2 ? 1 : 0;
  const std::pair<int, int> controls[] = {
      {AOME_SET_CPUUSED, 10}, {AV1E_SET_ENABLE_CDEF, 1}, {AV1E_SET_ENABLE_TPL_MODEL, 0},
      {AV1E_SET_DELTAQ_MODE, 0}, {AV1E_SET_ENABLE_ORDER_HINT, 0}, {AV1E_SET_AQ_MODE, 3},
      {AOME_SET_MAX_INTRA_BITRATE_PCT, 300}, {AV1E_SET_COEFF_COST_UPD_FREQ, 3}, {AV1E_SET_MODE_COST_UPD_FREQ, 3},
      {AV1E_SET_MV_COST_UPD_FREQ, 3}, {AV1E_SET_TUNE_CONTENT, AOM_CONTENT_SCREEN}, {AV1E_SET_ENABLE_PALETTE, 1},
      {AV1E_SET_TILE_COLUMNS, tiles}, {AV1E_SET_ROW_MT, 1}, {AV1E_SET_ENABLE_OBMC, 0},
      {AV1E_SET_NOISE_SENSITIVITY, 0}, {AV1E_SET_ENABLE_WARPED_MOTION, 0}, {AV1E_SET_ENABLE_GLOBAL_MOTION, 0},
      {AV1E_SET_ENABLE_REF_FRAME_MVS, 0}, {AV1E_SET_SUPERBLOCK_SIZE, AOM_SUPERBLOCK_SIZE_DYNAMIC},
      {AV1E_SET_ENABLE_CFL_INTRA, 0}, {AV1E_SET_ENABLE_SMOOTH_INTRA, 0}, {AV1E_SET_ENABLE_ANGLE_DELTA, 0},
      {AV1E_SET_ENABLE_FILTER_INTRA, 0}, {AV1E_SET_INTRA_DEFAULT_TX_ONLY, 1}, {AV1E_SET_DISABLE_TRELLIS_QUANT, 1},
      {AV1E_SET_ENABLE_DIST_WTD_COMP, 0}, {AV1E_SET_ENABLE_DIFF_WTD_COMP, 0}, {AV1E_SET_ENABLE_DUAL_FILTER, 0},
      {AV1E_SET_ENABLE_INTERINTRA_COMP, 0}, {AV1E_SET_ENABLE_INTERINTRA_WEDGE, 0},
      {AV1E_SET_ENABLE_INTRA_EDGE_FILTER, 0}, {AV1E_SET_ENABLE_INTRABC, 0}, {AV1E_SET_ENABLE_MASKED_COMP, 0},
      {AV1E_SET_ENABLE_PAETH_INTRA, 0}, {AV1E_SET_ENABLE_QM, 0}, {AV1E_SET_ENABLE_RECT_PARTITIONS, 0},
      {AV1E_SET_ENABLE_RESTORATION, 0}, {AV1E_SET_ENABLE_SMOOTH_INTERINTRA, 0}, {AV1E_SET_ENABLE_TX64, 0},
      {AV1E_SET_MAX_REFERENCE_FRAMES, 3},
  };
  // Controls act on a live context, so they come after aom_codec_enc_init and before the first
  // frame.
  for (auto [id, value] : controls) aom_codec_control(&ctx, id, value);
  aom_image_t img;
  int64_t pts = 0;
  for (auto _ : state) {
    // Wraps the frame without copying it; the cast is there because the call takes a mutable
    // pointer. The alignment of 64 must match the layout the frames were converted to. At 1920 =
    // 30 x 64 the luma rows need no padding.
    aom_img_wrap(&img, AOM_IMG_FMT_I420, kW, kH, 64, const_cast<uint8_t*>(input[pts % kFrames].data()));
    if (aom_codec_encode(&ctx, &img, pts * 33, 1, 0) != AOM_CODEC_OK) return state.SkipWithError("encode failed");
    // A null iterator starts a new walk over the packets, so it is reset for each frame.
    aom_codec_iter_t iter = nullptr;
    size_t bytes = 0;
    while (const aom_codec_cx_pkt_t* pkt = aom_codec_get_cx_data(&ctx, &iter))
      if (pkt->kind == AOM_CODEC_CX_FRAME_PKT) bytes += pkt->data.frame.sz;
    benchmark::DoNotOptimize(bytes);
    ++pts;
  }
  aom_codec_destroy(&ctx);
  state.SetItemsProcessed(state.iterations());
}

// One short stream, key frame first, decoded over and over.
const std::vector<message::EncodedVideoFrame>& stream() {
  // Kept for the whole run, so both decoders and both thread counts read the same bytes.
  static std::vector<message::EncodedVideoFrame> out;
  if (!out.empty()) return out;
  const auto fmt = layout_1080p();
  const auto& input = frames(fmt);
  // Has to follow layout_1080p(), which sets the probe to one thread.
  force_threads(4);
  auto e = aom::AomEncoder::create(codec::AomEncoderConfig{kW, kH, 1.0f, std::nullopt}, false);
  if (!e) std::abort();
  for (int i = 0; i < kFrames; ++i) {
    auto vf = (*e)->encode_to_message(input[i], i * 33);
    // Exactly one unit per picture, so that one decoding iteration stands for one frame.
    if (!vf || vf->av1s().frames.size() != 1) std::abort();
    out.push_back(vf->av1s().frames[0]);
  }
  return out;
}

void BM_LibraryAv1Decode(benchmark::State& state) {
  // Fetched before force_threads below: the first call encodes the stream and changes the probe on
  // its way.
  const auto& s = stream();
  force_threads(uint32_t(state.range(0)));
  auto d = aom::AomDecoder::create();
  codec::set_machine_load_probe(nullptr);
  if (!d) return state.SkipWithError("decoder creation failed");
  // The one-element lists are built ahead, so wrapping a frame is neither timed nor counted as an
  // allocation.
  std::vector<std::vector<message::EncodedVideoFrame>> units;
  for (const auto& f : s) units.push_back({f});
  RgbImage rgb;
  rgb.format = RgbFormat::ABGR;
  message::Chroma chroma{};
  // libaom fills its reference slots over the first frames; the buffer pool grows with them.
  constexpr size_t kWarmUp = 4 * kFrames;
  size_t i = 0;
  uint64_t before = 0;
  for (auto _ : state) {
    // Takes the counter after 32 decodes, four rounds of the stream. From then on the difference
    // belongs to the steady state.
    if (i == kWarmUp) before = video_bench_allocations();
    // Fails on an error and also on a call that succeeds but reports false. Going from the last
    // unit to the first works because the first is a key frame.
    auto r = (*d)->decode_and_convert(units[i % units.size()], rgb, chroma);
    if (!r || !*r) return state.SkipWithError("decode failed");
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  // Needs at least one frame past the warm-up, which also keeps the divisor above zero: 100
  // iterations are averaged over 68.
  if (i > kWarmUp) state.counters["allocs_per_frame"] = double(video_bench_allocations() - before) / double(i - kWarmUp);
}

void BM_BareAomDecode(benchmark::State& state) {
  const auto& s = stream();
  aom_codec_dec_cfg_t cfg{};
  cfg.threads = unsigned(state.range(0));
  // Lets libaom keep 8-bit video in 8-bit buffers, which the I420 conversion below reads.
  cfg.allow_lowbitdepth = 1;
  aom_codec_ctx_t ctx;
  if (aom_codec_dec_init(&ctx, aom_codec_av1_dx(), &cfg, 0) != AOM_CODEC_OK) return state.SkipWithError("init");
  std::vector<uint8_t> rgb(size_t{kW} * kH * 4);
  size_t i = 0;
  for (auto _ : state) {
    // The same wrap-around as in the library's loop, restarting at the key frame.
    const auto& f = s[i++ % s.size()];
    if (aom_codec_decode(&ctx, f.data.data(), f.data.size(), nullptr) != AOM_CODEC_OK)
      return state.SkipWithError("decode failed");
    // Walks all pictures of this unit and keeps the last. The pictures belong to the decoder and
    // hold until its next decode call, so the conversion happens within the iteration.
    aom_codec_iter_t iter = nullptr;
    aom_image_t* last = nullptr;
    while (aom_image_t* img = aom_codec_get_frame(&ctx, &iter)) last = img;
    if (!last) return state.SkipWithError("no picture");
    // The same pixel order as the RgbFormat::ABGR asked of the library, so both loops pay for the
    // same conversion.
    libyuv::I420ToABGR(last->planes[0], last->stride[0], last->planes[1], last->stride[1], last->planes[2],
                       last->stride[2], rgb.data(), kW * 4, int(last->d_w), int(last->d_h));
  }
  aom_codec_destroy(&ctx);
  state.SetItemsProcessed(state.iterations());
}

// The argument is the thread count. Wall time is used because the CPU time of the calling thread
// would miss the codec's workers.
BENCHMARK(BM_LibraryAv1Encode)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareAomEncode)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibraryAv1Decode)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareAomDecode)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

