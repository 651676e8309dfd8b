// The viewer at 1080p and on a loopback session, each beside its plain reference in
// the same run: the tile pass (compare, encode changed tiles, keep a copy) beside one
// memcmp and one memcpy of the frame; VP9 and AV1 decoding through the decoder thread
// beside bare libvpx and libaom loops with the same thread count and the same
// conversion to 4-byte pixels; a download through the session loop beside the file
// job model alone at the same one-block-per-tick pace.

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <aom/aom_decoder.h>
#include <aom/aomdx.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>
#include <nlohmann/json.hpp>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include "base/fs/read_jobs.h"
#include "base/fs/transfer_job.h"
#include "channel/slot.h"
#include "client/io_loop/io_loop.h"
#include "client/session/session.h"
#include "pellam_viewer/handlers.h"
#include "pellam_viewer/tiles.h"
#include "client/media/video_decoder.h"
#include "job_copy.h"
#include "kestrel/codec/aom.h"
#include "kestrel/codec/codec.h"
#include "kestrel/codec/convert.h"
#include "kestrel/codec/vpxcodec.h"
#include "platform/thread.h"
#include "wyq_common/stream/stream.h"
#include "wyq_common/transport/transport.h"
#include "wyq_common/version.h"

namespace {

namespace codec = kestrel::common::codec;
namespace aom = kestrel::common::aom;
namespace fs = std::filesystem;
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
  auto sink = [&](std::span<const uint8_t> t, bool) {
    tiles += t.size() != 0;
    return true;
  };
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

enum class Codec { VP9, AV1 };

std::vector<message::EncodedVideoFrame> encode_stream(auto encoder, auto frames_of) {
  std::vector<message::EncodedVideoFrame> out;
  std::vector<uint8_t> yuv, mid;
  const auto layout = encoder->input_format();
  for (int i = 0; i < kFrames; ++i) {
    const auto bgra = screen(i);
    const std::vector<size_t> stride = {size_t{kW} * 4};
    const kestrel::common::convert::FrameRef ref(bgra, kW, kH, stride, kestrel::common::PixelFormat::BGRA);
    if (!kestrel::common::convert::frame_to_yuv(ref, layout, yuv, mid)) std::abort();
    auto vf = encoder->encode_to_message(yuv, i * 33);
    if (!vf) std::abort();
    const auto& frames = frames_of(*vf);
    out.insert(out.end(), frames.begin(), frames.end());
  }
  return out;
}

// The same frames for every case of a codec, encoded once with four threads.
const std::vector<message::EncodedVideoFrame>& stream(Codec c) {
  static const auto vp9 = [] {
    force_threads(4);
    auto e = *vpxcodec::VpxEncoder::create({kW, kH, 1.0f, codec::VpxCodec::VP9, std::nullopt}, false);
    return encode_stream(std::move(e), [](const message::VideoFrame& vf) { return vf.vp9s().frames; });
  }();
  static const auto av1 = [] {
    force_threads(4);
    auto e = *aom::AomEncoder::create(codec::AomEncoderConfig{kW, kH, 1.0f, std::nullopt}, false);
    return encode_stream(std::move(e), [](const message::VideoFrame& vf) { return vf.av1s().frames; });
  }();
  return c == Codec::VP9 ? vp9 : av1;
}

// A UI that only counts pictures, so that the thread's own cost is measured.
class CountingUi final : public pellam_viewer::ViewerFilesHandler {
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

// The viewer's decoder thread fed as the session loop feeds it: key frames directly,
// the others through the frame queue; each frame waits for its picture.
class ThreadPath {
 public:
  ThreadPath()
      : ui_(std::make_shared<CountingUi>()),
        slots_{std::make_shared<client::io_loop::FrameQueue>(), std::make_shared<channel::Slot<bool>>(),
               std::make_shared<channel::Slot<uint64_t>>(),
               std::make_shared<channel::Slot<std::optional<uint32_t>>>(),
               std::make_shared<channel::Slot<std::optional<message::Chroma>>>()} {
    auto session = client::session::Session::create(ui_, "123456789", client::ConnType::DefaultConn,
                                                         std::nullopt, std::nullopt, std::nullopt);
    media::MediaReceiver rx;
    tx_.emplace(rx.sender());
    worker_ = std::thread([rx = std::move(rx), session, slots = slots_]() mutable {
      client::video_decoder_thread(std::move(rx), std::move(session), 0, false, std::move(slots));
    });
  }
  ~ThreadPath() {
    tx_.reset();
    worker_.join();
  }
  void decode(Codec c, const message::EncodedVideoFrame& f) {
    message::VideoFrame vf;
    message::EncodedVideoFrames list;
    list.frames.push_back(f);  // shares the bytes
    if (c == Codec::VP9) vf.set_vp9s(std::move(list));
    else vf.set_av1s(std::move(list));
    if (f.key) {
      (void)tx_->push(
          media::MediaData{media::MediaData::VideoFrame{std::make_shared<const message::VideoFrame>(std::move(vf))}});
    } else {
      slots_.queue->force_push(std::move(vf));
      (void)tx_->push(media::MediaData{media::MediaData::VideoQueue{}});
    }
    ++want_;
    std::unique_lock l(ui_->mu);
    ui_->cv.wait(l, [&] { return ui_->shown >= want_; });
  }

 private:
  std::shared_ptr<CountingUi> ui_;
  client::DecoderSlots slots_;
  std::optional<media::MediaSender> tx_;
  std::thread worker_;
  uint64_t want_ = 0;
};

// Bare library loops with the thread count the product's decoder gets and the same
// conversion to 4-byte pixels.
class BareVpx {
 public:
  explicit BareVpx(unsigned threads) {
    vpx_codec_dec_cfg_t cfg{};
    cfg.threads = threads;
    if (vpx_codec_dec_init(&ctx_, vpx_codec_vp9_dx(), &cfg, 0) != VPX_CODEC_OK) std::abort();
  }
  ~BareVpx() { vpx_codec_destroy(&ctx_); }
  void decode(const message::EncodedVideoFrame& f) {
    const vpx_image_t* last = nullptr;
    for (const uint8_t* data : {f.data.data(), static_cast<const uint8_t*>(nullptr)}) {
      vpx_codec_decode(&ctx_, data, data ? unsigned(f.data.size()) : 0, nullptr, 0);
      vpx_codec_iter_t iter = nullptr;
      while (const vpx_image_t* img = vpx_codec_get_frame(&ctx_, &iter)) last = img;
    }
    if (!last) std::abort();
    libyuv::I420ToARGB(last->planes[0], last->stride[0], last->planes[1], last->stride[1], last->planes[2],
                       last->stride[2], rgb_.data(), int(kW * 4), int(last->d_w), int(last->d_h));
    benchmark::DoNotOptimize(rgb_.data());
  }

 private:
  vpx_codec_ctx_t ctx_{};
  std::vector<uint8_t> rgb_ = std::vector<uint8_t>(size_t{kW} * 4 * kH);
};

class BareAom {
 public:
  explicit BareAom(unsigned threads) {
    aom_codec_dec_cfg_t cfg{};
    cfg.threads = threads;
    cfg.allow_lowbitdepth = 1;
    if (aom_codec_dec_init(&ctx_, aom_codec_av1_dx(), &cfg, 0) != AOM_CODEC_OK) std::abort();
  }
  ~BareAom() { aom_codec_destroy(&ctx_); }
  void decode(const message::EncodedVideoFrame& f) {
    aom_image_t* last = nullptr;
    for (const uint8_t* data : {f.data.data(), static_cast<const uint8_t*>(nullptr)}) {
      aom_codec_decode(&ctx_, data, data ? f.data.size() : 0, nullptr);
      aom_codec_iter_t iter = nullptr;
      while (aom_image_t* img = aom_codec_get_frame(&ctx_, &iter)) last = img;
    }
    if (!last) std::abort();
    libyuv::I420ToARGB(last->planes[0], last->stride[0], last->planes[1], last->stride[1], last->planes[2],
                       last->stride[2], rgb_.data(), int(kW * 4), int(last->d_w), int(last->d_h));
    benchmark::DoNotOptimize(rgb_.data());
  }

 private:
  aom_codec_ctx_t ctx_{};
  std::vector<uint8_t> rgb_ = std::vector<uint8_t>(size_t{kW} * 4 * kH);
};

// Each iteration decodes the whole stream through the decoder thread and through the
// bare loop, the order swapping every iteration, so that both see the same machine
// load while each keeps its own pictures in the cache for its pass. The iteration
// time is the thread's for the stream; "ratio_vs_bare" is the thread's rate beside
// the bare loop's (1 = as fast).
template <Codec C, class Bare>
void BM_DecoderThread(benchmark::State& state) {
  const auto& s = stream(C);
  const int threads = int(state.range(0));
  force_threads(threads);
  ThreadPath through;
  Bare bare{unsigned(threads)};
  // The first pass fills both decoders' buffers.
  for (const auto& f : s) through.decode(C, f), bare.decode(f);
  using Clock = std::chrono::steady_clock;
  Clock::duration thread_t{}, bare_t{};
  auto thread_pass = [&] {
    const auto t0 = Clock::now();
    for (const auto& f : s) through.decode(C, f);
    const auto took = Clock::now() - t0;
    thread_t += took;
    return took;
  };
  auto bare_pass = [&] {
    const auto t0 = Clock::now();
    for (const auto& f : s) bare.decode(f);
    bare_t += Clock::now() - t0;
  };
  bool thread_first = true;
  for (auto _ : state) {
    Clock::duration took{};
    if (thread_first) took = thread_pass(), bare_pass();
    else bare_pass(), took = thread_pass();
    thread_first = !thread_first;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
  const double frames = double(state.iterations()) * double(s.size());
  const double thread_s = std::chrono::duration<double>(thread_t).count();
  const double bare_s = std::chrono::duration<double>(bare_t).count();
  state.counters["fps"] = thread_s > 0 ? frames / thread_s : 0;
  state.counters["bare_fps"] = bare_s > 0 ? frames / bare_s : 0;
  state.counters["ratio_vs_bare"] = thread_s > 0 ? bare_s / thread_s : 0;
}

void threads(benchmark::internal::Benchmark* b) {
  for (int t : {1, 4}) b->Arg(t);
  b->ArgName("threads")->Unit(benchmark::kMillisecond)->UseManualTime();
}
BENCHMARK(BM_DecoderThread<Codec::VP9, BareVpx>)->Name("BM_DecoderThreadVp9")->Apply(threads);
BENCHMARK(BM_DecoderThread<Codec::AV1, BareAom>)->Name("BM_DecoderThreadAv1")->Apply(threads);

// A download over a loopback session: the peer serves one file with the sending
// side's job pass, one block per 1 ms tick, and the viewer's session loop writes it.
// Beside it, in the same iteration, the job model alone at the same pace on the same
// file. "ratio_vs_jobs" is the session's rate beside the job model's (1 = as fast).
constexpr size_t kFileSize = 8u << 20;
constexpr auto kTick = std::chrono::milliseconds(1);
constexpr int32_t kJobId = 1;

const fs::path& download_source() {
  static const fs::path p = [] {
    const fs::path path = fs::path(::getenv("HOME")) / "remote" / "file.bin";
    fs::create_directories(path.parent_path());
    std::mt19937_64 rng(3);
    std::vector<uint64_t> data(kFileSize / 8);
    for (auto& v : data) v = rng();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(kFileSize));
    return path;
  }();
  return p;
}

asio::awaitable<std::optional<message::Message>> next_message(wyq_common::Stream& s) {
  for (;;) {
    auto item = co_await s.next();
    if (!item || !*item) co_return std::nullopt;
    if (auto m = message::Message::parse_from_bytes(**item)) co_return std::move(*m);
  }
}

// The sending side of one download, as a peer runs it: the listing, then the job
// pass on every tick, with the confirmation read whenever the job waits for it.
asio::awaitable<bool> serve_download(wyq_common::Stream& s) {
  using Case = message::Message::UnionCase;
  using Action = message::FileAction::UnionCase;
  std::vector<base::fs::TransferJob> jobs;
  while (jobs.empty()) {
    auto m = co_await next_message(s);
    if (!m) co_return false;
    if (m->union_case() != Case::kFileAction || m->file_action().union_case() != Action::kSend) continue;
    const auto& r = m->file_action().send();
    auto job = base::fs::TransferJob::new_read(r.id, base::fs::JobType::Generic, r.path, base::fs::JobPath{r.path},
                                               r.file_num, r.include_hidden, false, true);
    if (!job) co_return false;
    message::FileResponse answer;
    auto& dir = answer.mut_dir();
    dir.id = r.id;
    dir.path = job->remote;
    dir.entries = job->files;
    message::Message msg;
    msg.set_file_response(std::move(answer));
    if (!co_await s.send(msg)) co_return false;
    job->is_remote = true;
    jobs.push_back(std::move(*job));
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  while (!jobs.empty()) {
    if (base::fs::awaits_confirmation(jobs.front())) {
      auto m = co_await next_message(s);
      if (!m) co_return false;
      if (m->union_case() == Case::kFileAction && m->file_action().union_case() == Action::kSendConfirm) {
        jobs.front().confirm(m->file_action().send_confirm());
        next = std::chrono::steady_clock::now();
      }
      continue;
    }
    timer.expires_at(next += kTick);
    co_await timer.async_wait(asio::use_awaitable);
    if (!co_await base::fs::handle_read_jobs(jobs, s)) co_return false;
  }
  co_return true;
}

// The two ends of one loopback connection, each on its own context, without Nagle's
// delay as the product's connections are: otherwise a small message behind another
// waits for the peer's delayed acknowledgement.
std::pair<wyq_common::Stream, wyq_common::Stream> stream_pair(asio::io_context& near, asio::io_context& far) {
  asio::ip::tcp::acceptor acceptor(far, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket a(near), b(far);
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
  a.set_option(asio::ip::tcp::no_delay(true));
  b.set_option(asio::ip::tcp::no_delay(true));
  auto wrap = [](asio::ip::tcp::socket s) {
    auto local = s.local_endpoint();
    return wyq_common::Stream(
        wyq_common::FramedStream(std::make_unique<wyq_common::TcpTransport>(std::move(s)), local));
  };
  return {wrap(std::move(a)), wrap(std::move(b))};
}

// One session on a fresh loopback connection, the peer on its own thread as another
// process would be; the time from the viewer's request to its "fs_done" for the file
// at `to`.
double download_once(const fs::path& to) {
  fs::remove(to);
  asio::io_context ctx, peer_ctx;
  std::atomic<bool> done{false};
  std::chrono::steady_clock::time_point done_at;
  auto sink = [&](const nlohmann::json& e) {
    if (e.value("ev", "") == "fs_error") std::abort();
    if (e.value("ev", "") != "fs_done" || e.value("job", -1) != kJobId) return;
    done_at = std::chrono::steady_clock::now();
    done = true;
  };
  auto session = client::session::Session::create(std::make_shared<pellam_viewer::ViewerFilesHandler>(sink),
                                                       "127.0.0.1:1", client::ConnType::DefaultConn, std::nullopt,
                                                       std::nullopt, std::nullopt);
  session.config()->write([](client::SessionConfig& c) {
    c.version = wyq_common::version_to_number("1.4.2");
    return 0;
  });
  auto loop = std::make_shared<client::io_loop::IoLoop>(session);
  const uint32_t round = session.round().begin();
  auto [near, far] = stream_pair(ctx, peer_ctx);
  auto rethrow = [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  };
  asio::co_spawn(ctx, loop->run_established(client::io_loop::PeerConnection{std::move(near), true}, round), rethrow);
  client::cmd::SendFiles c;
  c.id = kJobId;
  c.path = download_source().string();
  c.to = to.string();
  c.is_remote = true;
  const auto start = std::chrono::steady_clock::now();
  session.send(c);
  asio::co_spawn(
      peer_ctx,
      [&, peer = std::make_shared<wyq_common::Stream>(std::move(far))]() -> asio::awaitable<void> {
        if (!co_await serve_download(*peer)) std::abort();
        asio::steady_timer t(co_await asio::this_coro::executor);
        for (int i = 0; i < 100000 && !done; ++i) {
          t.expires_after(std::chrono::microseconds(100));
          co_await t.async_wait(asio::use_awaitable);
        }
        if (!done) std::abort();
        session.send(client::cmd::Close{});
        while (auto m = co_await next_message(*peer)) {
          if (m->union_case() == message::Message::UnionCase::kMisc &&
              m->misc().union_case() == message::Misc::UnionCase::kCloseReason)
            break;
        }
      },
      rethrow);
  std::thread peer_thread([&] { peer_ctx.run(); });
  ctx.run();
  peer_thread.join();
  // A single file is written where the request points.
  if (fs::file_size(to) != kFileSize) std::abort();
  return std::chrono::duration<double>(done_at - start).count();
}

void BM_SessionDownload(benchmark::State& state) {
  const fs::path home = ::getenv("HOME");
  const fs::path& src = download_source();
  double session_s = 0, jobs_s = 0;
  for (auto _ : state) {
    const double took = download_once(home / "dl.bin");
    const auto t0 = std::chrono::steady_clock::now();
    bench::copy_through_jobs(src, home / "jobs.bin", kTick);
    jobs_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    session_s += took;
    state.SetIterationTime(took);
  }
  const double bytes = double(state.iterations()) * double(kFileSize);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["jobs_MBps"] = jobs_s > 0 ? bytes / jobs_s / 1e6 : 0;
  state.counters["ratio_vs_jobs"] = session_s > 0 ? jobs_s / session_s : 0;
}
BENCHMARK(BM_SessionDownload)->Unit(benchmark::kMillisecond)->UseManualTime();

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
