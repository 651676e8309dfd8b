// The viewer's picture path at 1080p, each beside its plain reference in the same
// run: the tile pass (compare, encode changed tiles, keep a copy) beside one memcmp
// and one memcpy of the frame; VP9 decoding through the decoder thread beside a bare
// libvpx loop with the same thread count and the same conversion to 4-byte pixels.

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <libyuv/convert_argb.h>

#include "client/video_decoder.h"
#include "kestrel/common/codec.h"
#include "kestrel/common/convert.h"
#include "kestrel/common/vpxcodec.h"
#include "pellam_viewer/tiles.h"
#include "platform/thread.h"
#include "ui_session_interface/session.h"

namespace {

namespace codec = kestrel::common::codec;
namespace vpxcodec = kestrel::common::vpxcodec;
constexpr uint32_t kW = 1920, kH = 1080;
constexpr int kFrames = 20;

std::vector<uint8_t> screen(int t) {
  std::vector<uint8_t> bgra(size_t{kW} * kH * 4);
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      uint8_t* p = &bgra[(size_t{y} * kW + x) * 4];
      const uint32_t sx = x + uint32_t(t) * 4;
      const bool check = ((sx / 48) + (y / 48)) % 2 == 0;
      p[0] = uint8_t(check ? 40 + y * 150 / kH : 200);
      p[1] = uint8_t(sx * 7 / 10);
      p[2] = uint8_t(check ? 220 : 30 + sx * 200 / kW);
      p[3] = 255;
    }
  return bgra;
}

// Frames that differ in one pixel, as a mostly still desktop does; the tiler
// compares every tile and sends one.
void BM_TilePass(benchmark::State& state) {
  auto a = screen(0), b = a;
  b[(size_t{500} * kW + 700) * 4] ^= 0xff;
  pellam_viewer::FrameTiler tiler;
  size_t tiles = 0;
  auto sink = [&](std::vector<uint8_t> t) { tiles += t.size() != 0; };
  tiler.show_frame(a, kW, kH, {}, sink);
  tiles = 0;  // the first frame sends them all
  std::vector<uint8_t> last = a;
  double tile_s = 0, ref_s = 0;
  bool flip = false;
  for (auto _ : state) {
    const auto& f = (flip = !flip) ? b : a;
    const auto t0 = std::chrono::steady_clock::now();
    tiler.show_frame(f, kW, kH, {}, sink);
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(std::memcmp(f.data(), last.data(), f.size()));
    std::memcpy(last.data(), f.data(), f.size());
    benchmark::ClobberMemory();
    const auto t2 = std::chrono::steady_clock::now();
    tile_s += std::chrono::duration<double>(t1 - t0).count();
    ref_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["ratio_vs_memcmp_memcpy"] = ref_s > 0 ? tile_s / ref_s : 0;
  state.counters["tiles_per_frame"] = double(tiles) / double(std::max<int64_t>(1, state.iterations()));
}
BENCHMARK(BM_TilePass)->UseManualTime()->Unit(benchmark::kMicrosecond);

void force_threads(int threads) {
  codec::set_machine_load_probe(
      [threads] { return codec::MachineLoad{uint64_t(threads) * 2, uint64_t(64) << 30, 0.0}; });
}

const std::vector<message::EncodedVideoFrame>& stream() {
  static const auto s = [] {
    std::vector<message::EncodedVideoFrame> out;
    force_threads(4);
    auto e = *vpxcodec::VpxEncoder::create({kW, kH, 1.0f, codec::VpxCodec::VP9, std::nullopt}, false);
    std::vector<uint8_t> yuv, mid;
    const auto layout = e->input_format();
    for (int i = 0; i < kFrames; ++i) {
      const auto bgra = screen(i);
      const std::vector<size_t> stride = {size_t{kW} * 4};
      const kestrel::common::convert::FrameRef ref(bgra, kW, kH, stride, kestrel::common::PixelFormat::BGRA);
      if (!kestrel::common::convert::frame_to_yuv(ref, layout, yuv, mid)) std::abort();
      auto vf = e->encode_to_message(yuv, i * 33);
      if (!vf) std::abort();
      out.insert(out.end(), vf->vp9s().frames.begin(), vf->vp9s().frames.end());
    }
    return out;
  }();
  return s;
}

// A UI that only counts pictures, so that the thread's own cost is measured.
class CountingUi final : public ui_session_interface::ViewerFilesHandler {
 public:
  CountingUi() : ViewerFilesHandler({}) {}
  void show_frame(size_t, std::span<const uint8_t>, uint32_t, uint32_t) override {
    std::lock_guard l(mu);
    ++shown;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  uint64_t shown = 0;
};

void BM_DecoderThread(benchmark::State& state) {
  const auto& s = stream();
  force_threads(int(state.range(0)));
  auto ui = std::make_shared<CountingUi>();
  auto session = ui_session_interface::Session::create(ui, "123456789", client::ConnType::DefaultConn, std::nullopt,
                                                       std::nullopt, std::nullopt);
  client::DecoderSlots slots{std::make_shared<client::io_loop::FrameQueue>(),
                             std::make_shared<client::io_loop::LockedSlot<bool>>(),
                             std::make_shared<client::io_loop::LockedSlot<uint64_t>>(),
                             std::make_shared<client::io_loop::LockedSlot<std::optional<uint32_t>>>(),
                             std::make_shared<client::io_loop::LockedSlot<std::optional<message::Chroma>>>()};
  client::MediaReceiver rx;
  auto tx = std::make_optional(rx.sender());
  std::thread worker([rx = std::move(rx), session, slots]() mutable {
    client::video_decoder_thread(std::move(rx), std::move(session), 0, false, std::move(slots));
  });
  size_t i = 0;
  uint64_t want = 0;
  for (auto _ : state) {
    const auto& f = s[i++ % s.size()];
    message::VideoFrame vf;
    message::EncodedVideoFrames list;
    list.frames.push_back(f);  // shares the bytes
    vf.set_vp9s(std::move(list));
    if (f.key) {
      (void)tx->push(client::MediaData{client::MediaData::VideoFrame{std::make_shared<const message::VideoFrame>(std::move(vf))}});
    } else {
      slots.queue->force_push(std::move(vf));
      (void)tx->push(client::MediaData{client::MediaData::VideoQueue{}});
    }
    ++want;
    std::unique_lock l(ui->mu);
    ui->cv.wait(l, [&] { return ui->shown >= want; });
  }
  tx.reset();
  worker.join();
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_BareDecode(benchmark::State& state) {
  const auto& s = stream();
  vpx_codec_dec_cfg_t cfg{};
  cfg.threads = unsigned(state.range(0));
  vpx_codec_ctx_t ctx{};
  if (vpx_codec_dec_init(&ctx, vpx_codec_vp9_dx(), &cfg, 0) != VPX_CODEC_OK) {
    state.SkipWithError("init failed");
    return;
  }
  std::vector<uint8_t> rgb(size_t{kW} * 4 * kH);
  size_t i = 0;
  for (auto _ : state) {
    const auto& f = s[i++ % s.size()];
    const vpx_image_t* last = nullptr;
    for (const uint8_t* data : {f.data.data(), static_cast<const uint8_t*>(nullptr)}) {
      vpx_codec_decode(&ctx, data, data ? unsigned(f.data.size()) : 0, nullptr, 0);
      vpx_codec_iter_t iter = nullptr;
      while (const vpx_image_t* img = vpx_codec_get_frame(&ctx, &iter)) last = img;
    }
    if (last)
      libyuv::I420ToARGB(last->planes[0], last->stride[0], last->planes[1], last->stride[1], last->planes[2],
                         last->stride[2], rgb.data(), int(kW * 4), int(last->d_w), int(last->d_h));
    benchmark::DoNotOptimize(rgb.data());
  }
  vpx_codec_destroy(&ctx);
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void threads(benchmark::internal::Benchmark* b) {
  for (int t : {1, 4}) b->Arg(t);
  b->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_DecoderThread)->Apply(threads);
BENCHMARK(BM_BareDecode)->Apply(threads);

}  // namespace

int main(int argc, char** argv) {
  // The session reads its peer's settings: a private HOME keeps the real ones out.
  char home[] = "/tmp/pt-bench-viewer-XXXXXX";
  if (::mkdtemp(home) != nullptr) ::setenv("HOME", home, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
