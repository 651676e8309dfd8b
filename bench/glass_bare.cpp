// The bare loops beside the session: what the server and the viewer cannot do
// without at 1080p30, straight on the libraries. Each runs as a process of its own
// (the bench re-runs itself), so its CPU is read as the session's is.
// - capture + convert + encode: every frame interval an MIT-SHM grab of the root
//   window, libyuv BGRA -> I420, then the session's codec (VP9 on libvpx or AV1 on
//   libaom) at its encoder's settings; the packets go to standard output, length
//   first.
// - decode + tile: reads those packets, decodes them, libyuv I420 -> ARGB, then
//   the 64 x 64 tiles that changed since the last picture, as the viewer's tile
//   messages (glass_page.cpp sends them on to a page).

#include "glass_bare.h"

#include <libyuv.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <aom/aom_decoder.h>
#include <aom/aom_encoder.h>
#include <aom/aomcx.h>
#include <aom/aomdx.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include "kestrel/codec/aom.h"
#include "kestrel/codec/codec.h"

namespace glass_bare {
namespace {

namespace codec = kestrel::common::codec;

// Loops because a write to a pipe may take only part of the data. The bench ignores SIGPIPE before
// it spawns these loops and that setting survives exec, so a reader that has gone shows up here as
// a failed write and not as a killed process.
bool write_all(int fd, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    const ssize_t w = ::write(fd, b, n);
    if (w <= 0) return false;
    b += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
// End of file counts as failure, even after part of the n bytes has arrived. With n = 0 it
// succeeds without reading.
bool read_all(int fd, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n > 0) {
    const ssize_t r = ::read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

using PacketSink = bool (*)(const void* data, size_t size);

// One picture in, its packets out: 0, 3 for a failed encode, -1 when the reader
// has gone.
class Encoder {
 public:
  // Returns null when libvpx refuses the settings. The caller's quality becomes the quantizer
  // range and target bitrate through quality_transform().
  static std::unique_ptr<Encoder> vp9(uint32_t w, uint32_t h, float quality, int threads) {
    auto e = std::unique_ptr<Encoder>(new Encoder(false, w));
    vpx_codec_enc_cfg_t cfg{};
    vpx_codec_enc_config_default(vpx_codec_vp9_cx(), &cfg, 0);
    const auto rate = codec::quality_transform(quality, w, h, codec::kVpxQuantizerBounds);
    cfg.g_w = w;
    cfg.g_h = h;
    // Timestamps count in units of 1/1000 s, so encode() must be given pts in milliseconds.
    cfg.g_timebase = {1, 1000};
    cfg.rc_undershoot_pct = 95;
    cfg.rc_dropframe_thresh = 25;
    cfg.g_threads = static_cast<unsigned>(std::max(threads, 1));
    cfg.g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
    cfg.rc_end_usage = VPX_CBR;
    // Without look-ahead the encoder holds no pictures back, so encode() can collect a picture's
    // packets right after handing it in.
    cfg.g_lag_in_frames = 0;
    cfg.kf_mode = VPX_KF_DISABLED;
    cfg.rc_min_quantizer = rate.min_quantizer;
    cfg.rc_max_quantizer = rate.max_quantizer;
    cfg.rc_target_bitrate = rate.target_bitrate;
    if (vpx_codec_enc_init(&e->vpx_, vpx_codec_vp9_cx(), &cfg, 0) != VPX_CODEC_OK) return nullptr;
    // Set only after a successful init, as the destructor destroys the codec context only when
    // this is true.
    e->open_ = true;
    vpx_codec_control(&e->vpx_, VP8E_SET_CPUUSED, 7);
    vpx_codec_control(&e->vpx_, VP9E_SET_ROW_MT, 1);
    // The value is a base-2 logarithm, so 4 asks for 16 tile columns; libvpx lowers that to what
    // the width allows, which is 4 columns at 1920.
    vpx_codec_control(&e->vpx_, VP9E_SET_TILE_COLUMNS, 4);
    // Sets only the format and size that matter here; encode() points the planes and strides at
    // the caller's buffers for each picture.
    vpx_img_wrap(&e->vpx_img_, VPX_IMG_FMT_I420, w, h, 1, nullptr);
    return e;
  }

  // The session's AV1 settings: real time, CBR, no lag, its screen-content controls.
  static std::unique_ptr<Encoder> av1(uint32_t w, uint32_t h, float quality, int threads) {
    // The constructor is private, so std::make_unique could not call it.
    auto e = std::unique_ptr<Encoder>(new Encoder(true, w));
    aom_codec_enc_cfg_t cfg{};
    if (aom_codec_enc_config_default(aom_codec_av1_cx(), &cfg, AOM_USAGE_REALTIME) != AOM_CODEC_OK) return nullptr;
    const auto rate = codec::quality_transform(quality, w, h, codec::kAomQuantizerBounds);
    cfg.g_usage = AOM_USAGE_REALTIME;
    cfg.g_w = w;
    cfg.g_h = h;
    cfg.g_threads = static_cast<unsigned>(std::max(threads, 1));
    cfg.g_timebase = {1, 1000};
    cfg.g_input_bit_depth = 8;
    cfg.g_pass = AOM_RC_ONE_PASS;
    cfg.g_lag_in_frames = 0;
    cfg.rc_end_usage = AOM_CBR;
    cfg.rc_undershoot_pct = 50;
    cfg.rc_overshoot_pct = 50;
    // The three buffer sizes are in milliseconds of stream at the target bitrate: room for 1000
    // ms, starting at and aiming for 600 ms.
    cfg.rc_buf_sz = 1000;
    cfg.rc_buf_initial_sz = 600;
    cfg.rc_buf_optimal_sz = 600;
    cfg.kf_mode = AOM_KF_DISABLED;
    cfg.rc_min_quantizer = rate.min_quantizer;
    cfg.rc_max_quantizer = rate.max_quantizer;
    cfg.rc_target_bitrate = rate.target_bitrate;
    if (aom_codec_enc_init(&e->aom_, aom_codec_av1_cx(), &cfg, 0) != AOM_CODEC_OK) return nullptr;
    e->open_ = true;
    // The controls need an initialised context, so they follow init. They are computed from the
    // clamped thread count that the configuration uses, not from the raw argument.
    for (const auto& control : kestrel::common::aom::encoder_controls(w, h, cfg.g_threads))
      aom_codec_control(&e->aom_, control.id, control.value);
    aom_img_wrap(&e->aom_img_, AOM_IMG_FMT_I420, w, h, 1, nullptr);
    return e;
  }

  ~Encoder() {
    if (open_ && av1_) aom_codec_destroy(&aom_);
    if (open_ && !av1_) vpx_codec_destroy(&vpx_);
  }

  // Hands the planes over without copying them, so they must stay valid and unchanged during the
  // call. Returning 0 does not promise a packet: with frame dropping on, the encoder may skip a
  // picture and the sink is then not called.
  int encode(uint8_t* y, uint8_t* u, uint8_t* v, int64_t pts, PacketSink sink) {
    // Chroma width rounds up for odd widths, 1921 giving 961. It must match the layout
    // run_encode() uses for the u and v planes.
    const int cw = static_cast<int>((width_ + 1) / 2);
    if (av1_) {
      aom_img_.planes[0] = y;
      aom_img_.planes[1] = u;
      aom_img_.planes[2] = v;
      aom_img_.stride[0] = static_cast<int>(width_);
      aom_img_.stride[1] = aom_img_.stride[2] = cw;
      if (aom_codec_encode(&aom_, &aom_img_, pts, 1, 0) != AOM_CODEC_OK) return 3;
      aom_codec_iter_t iter = nullptr;
      while (const aom_codec_cx_pkt_t* pkt = aom_codec_get_cx_data(&aom_, &iter)) {
        // Packets of other kinds are passed over. The bytes belong to the codec and last only
        // until its next call, so the sink has to consume them at once.
        if (pkt->kind == AOM_CODEC_CX_FRAME_PKT && !sink(pkt->data.frame.buf, pkt->data.frame.sz)) return -1;
      }
      return 0;
    }
    vpx_img_.planes[0] = y;
    vpx_img_.planes[1] = u;
    vpx_img_.planes[2] = v;
    vpx_img_.stride[0] = static_cast<int>(width_);
    vpx_img_.stride[1] = vpx_img_.stride[2] = cw;
    if (vpx_codec_encode(&vpx_, &vpx_img_, pts, 1, 0, VPX_DL_REALTIME) != VPX_CODEC_OK) return 3;
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&vpx_, &iter)) {
      if (pkt->kind == VPX_CODEC_CX_FRAME_PKT && !sink(pkt->data.frame.buf, pkt->data.frame.sz)) return -1;
    }
    return 0;
  }

 private:
  Encoder(bool av1, uint32_t width) : av1_(av1), width_(width) {}
  bool av1_;
  uint32_t width_;
  bool open_ = false;
  // Both libraries' contexts are present, but only the one chosen by av1_ is ever initialised,
  // used or destroyed.
  vpx_codec_ctx_t vpx_{};
  vpx_image_t vpx_img_{};
  aom_codec_ctx_t aom_{};
  aom_image_t aom_img_{};
};

// The decoder of the same codec; `next` gives the last picture of a packet as
// I420 planes, or false when it has none.
class Decoder {
 public:
  // A constructor cannot return failure, so the result is kept in open_; check ok() before the
  // first decode().
  explicit Decoder(bool av1, int threads) : av1_(av1) {
    if (av1_) {
      aom_codec_dec_cfg_t cfg{};
      cfg.threads = static_cast<unsigned>(std::max(threads, 1));
      // Lets libaom take its 8-bit path, in keeping with picture_of(), which hands the planes on
      // as one byte per sample.
      cfg.allow_lowbitdepth = 1;
      open_ = aom_codec_dec_init(&aom_, aom_codec_av1_dx(), &cfg, 0) == AOM_CODEC_OK;
    } else {
      vpx_codec_dec_cfg_t cfg{};
      cfg.threads = static_cast<unsigned>(std::max(threads, 1));
      open_ = vpx_codec_dec_init(&vpx_, vpx_codec_vp9_dx(), &cfg, 0) == VPX_CODEC_OK;
    }
  }
  ~Decoder() {
    if (open_ && av1_) aom_codec_destroy(&aom_);
    if (open_ && !av1_) vpx_codec_destroy(&vpx_);
  }
  bool ok() const { return open_; }

  // Borrows the decoder's own memory: the planes are valid only until the next decode() or the
  // decoder's end. A stride may be larger than the plane's width, so rows must be stepped by
  // stride.
  struct Picture {
    const uint8_t* planes[3];
    int stride[3];
    uint32_t w, h;
  };
  // Both libraries' pictures have the same fields.
  template <class Image>
  static Picture picture_of(const Image& img) {
    return {
        {img.planes[0], img.planes[1], img.planes[2]}, {img.stride[0], img.stride[1], img.stride[2]}, img.d_w, img.d_h};
  }
  // -1: the packet did not decode; 0: no picture; 1: `out` holds one.
  int decode(const std::vector<uint8_t>& packet, Picture& out) {
    // Either branch drains every picture the packet yields and keeps the last, so a packet holding
    // several counts as one picture for the caller.
    if (av1_) {
      if (aom_codec_decode(&aom_, packet.data(), packet.size(), nullptr) != AOM_CODEC_OK) return -1;
      aom_codec_iter_t iter = nullptr;
      const aom_image_t* img = nullptr;
      while (const aom_image_t* i = aom_codec_get_frame(&aom_, &iter)) img = i;
      if (!img) return 0;
      out = picture_of(*img);
      return 1;
    }
    if (vpx_codec_decode(&vpx_, packet.data(), static_cast<unsigned>(packet.size()), nullptr, 0) != VPX_CODEC_OK)
      return -1;
    vpx_codec_iter_t iter = nullptr;
    const vpx_image_t* img = nullptr;
    while (const vpx_image_t* i = vpx_codec_get_frame(&vpx_, &iter)) img = i;
    if (!img) return 0;
    out = picture_of(*img);
    return 1;
  }

 private:
  bool av1_;
  bool open_ = false;
  vpx_codec_ctx_t vpx_{};
  aom_codec_ctx_t aom_{};
};

}  // namespace

// Returns 2 when the display, shared memory or encoder cannot be set up, 3 when a picture fails to
// encode, and 0 at the end of the time or when the reader has gone.
int run_encode(const char* display, int seconds, int fps, float quality, int threads, bool av1) {
  int screen = 0;
  xcb_connection_t* c = xcb_connect(display, &screen);
  if (!c || xcb_connection_has_error(c)) return 2;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // The display string may name a screen, as in ":1.0"; this steps to that screen's entry, whose
  // root window and size are used below.
  for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
  const xcb_window_t root = it.data->root;
  const uint32_t w = it.data->width_in_pixels, h = it.data->height_in_pixels;
  // Four bytes a pixel: 1920 x 1080 needs a segment of 8294400 bytes.
  const size_t stride = size_t{w} * 4, size = stride * h;
  const int shm_id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (shm_id < 0) return 2;
  // Mapped read-only here because the X server does the writing; its own attach below passes 0 for
  // read_only for that reason.
  auto* pixels = static_cast<uint8_t*>(::shmat(shm_id, nullptr, SHM_RDONLY));
  const xcb_shm_seg_t seg = xcb_generate_id(c);
  // Checking the request waits until the X server has handled the attach. Only then may the
  // segment be marked for removal; from there the kernel frees it after the last detach, even if
  // this process dies early.
  std::free(xcb_request_check(c, xcb_shm_attach_checked(c, seg, static_cast<uint32_t>(shm_id), 0)));
  ::shmctl(shm_id, IPC_RMID, nullptr);

  const int cw = static_cast<int>((w + 1) / 2), ch = static_cast<int>((h + 1) / 2);
  // One block holds the full-size Y plane, then U, then V at half size each way: 2073600 + 2 x
  // 518400 = 3110400 bytes at 1920 x 1080.
  std::vector<uint8_t> yuv(size_t{w} * h + 2 * size_t(cw) * size_t(ch));
  uint8_t* y = yuv.data();
  uint8_t* u = y + size_t{w} * h;
  uint8_t* v = u + size_t(cw) * size_t(ch);
  auto encoder = av1 ? Encoder::av1(w, h, quality, threads) : Encoder::vp9(w, h, quality, threads);
  if (!encoder) return 2;

  // Integer division, so fps must be above 0; 30 gives 33333333 ns, slightly under a true
  // thirtieth.
  const auto interval = std::chrono::nanoseconds(1'000'000'000 / fps);
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  // Steps along a fixed schedule rather than from the current time, so the picture count does not
  // depend on speed. For 10 s at 30 fps it is 301, since 300 x 33333333 ns is still just below 10
  // s.
  for (auto next = start; next < end; next += interval) {
    // Waiting for the reply is what tells that the server has finished writing the pixels. The
    // reply itself carries no pixels, so it is freed at once.
    std::free(
        xcb_shm_get_image_reply(c,
                                xcb_shm_get_image(c, root, 0, 0, static_cast<uint16_t>(w), static_cast<uint16_t>(h),
                                                  0xFFFFFFFFu, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0),
                                nullptr));
    libyuv::ARGBToI420(pixels, static_cast<int>(stride), y, static_cast<int>(w), u, cw, v, cw, static_cast<int>(w),
                       static_cast<int>(h));
    // Taken from the schedule, not the clock, so late pictures keep even timestamps: 0, 33, 66,
    // 99, 133.
    const auto pts = std::chrono::duration_cast<std::chrono::milliseconds>(next - start).count();
    // Writes a 4-byte length in the machine's own byte order, then the data, which is the framing
    // read_packet() expects. The lambda captures nothing because PacketSink is a plain function
    // pointer.
    const int rc = encoder->encode(y, u, v, pts, [](const void* data, size_t size) {
      const auto n = static_cast<uint32_t>(size);
      return write_all(STDOUT_FILENO, &n, sizeof n) && write_all(STDOUT_FILENO, data, n);
    });
    // A reader that has gone is a normal end and goes on to the cleanup below; an encode failure
    // returns its code.
    if (rc < 0) break;
    if (rc != 0) return rc;
    // When a picture ran late this returns immediately, so the following ones catch up with the
    // schedule.
    std::this_thread::sleep_until(next + interval);
  }
  encoder.reset();
  xcb_shm_detach(c, seg);
  ::shmdt(pixels);
  xcb_disconnect(c);
  return 0;
}

// A stream that ends between packets and one cut off inside a packet both give false. The vector
// is reused from call to call, so its storage grows only for a packet larger than those before.
bool read_packet(int fd, std::vector<uint8_t>& packet) {
  uint32_t n = 0;
  if (!read_all(fd, &n, sizeof n)) return false;
  packet.resize(n);
  return read_all(fd, packet.data(), n);
}

// Defined here so that the header needs no codec library. argb holds the current picture, last the
// picture as already handed out in tiles, and tile the message being built.
struct Tiler::State {
  State(int threads, bool av1) : decoder(av1, threads) {}
  Decoder decoder;
  std::vector<uint8_t> argb, last, tile;
  uint32_t w = 0, h = 0;
};

Tiler::Tiler(int threads, bool av1) : s_(std::make_unique<State>(threads, av1)) {}
// Defaulted here and not in the header, because unique_ptr can delete State only where the type is
// complete.
Tiler::~Tiler() = default;
bool Tiler::ok() const { return s_->decoder.ok(); }
uint32_t Tiler::width() const { return s_->w; }
uint32_t Tiler::height() const { return s_->h; }

int Tiler::feed(const std::vector<uint8_t>& packet, const TileSink& sink) {
  Decoder::Picture img{};
  const int got = s_->decoder.decode(packet, img);
  if (got <= 0) return got;
  // Recorded before the sink is looked at, so width() and height() are right after packets that
  // were only decoded too.
  s_->w = img.w;
  s_->h = img.h;
  // Leaves before last is touched, which is what lets a later tiled picture pick up all the
  // changes made in between.
  if (!sink) return 0;
  const uint32_t w = img.w, h = img.h;
  const size_t stride = size_t{w} * 4;
  std::vector<uint8_t>& argb = s_->argb;
  std::vector<uint8_t>& last = s_->last;
  std::vector<uint8_t>& tile = s_->tile;
  argb.resize(stride * h);
  libyuv::I420ToARGB(img.planes[0], img.stride[0], img.planes[1], img.stride[1], img.planes[2], img.stride[2],
                     argb.data(), static_cast<int>(stride), static_cast<int>(w), static_cast<int>(h));
  // Before the first tiled picture last is empty, so every tile counts as changed and the receiver
  // starts with a whole picture.
  const bool full = last.size() != argb.size();
  if (full) last.assign(argb.size(), 0);
  constexpr uint32_t kTile = 64;
  int tiles = 0;
  for (uint32_t ty = 0; ty < h; ty += kTile) {
    // Tiles at the right and bottom edges are cut to fit: at 1080 lines the 17th row starts at
    // 1024 and is 56 high. A full 1920 x 1080 picture makes 30 x 17 = 510 tiles.
    const uint32_t th = std::min(kTile, h - ty);
    for (uint32_t tx = 0; tx < w; tx += kTile) {
      const uint32_t tw = std::min(kTile, w - tx);
      bool changed = full;
      // Compares row by row, as a tile's rows lie a full picture stride apart, and stops at the
      // first difference. With full set no comparison is made.
      for (uint32_t r = 0; !changed && r < th; ++r) {
        const size_t off = size_t{ty + r} * stride + size_t{tx} * 4;
        changed = std::memcmp(argb.data() + off, last.data() + off, size_t{tw} * 4) != 0;
      }
      if (!changed) continue;
      // A whole 64 x 64 tile takes 12 + 16384 = 16396 bytes.
      tile.resize(kTileHead + size_t{tw} * th * 4);
      const uint32_t head[6] = {tx, ty, tw, th, w, h};
      for (size_t i = 0; i < 6; ++i) {
        // Low byte first: a width of 1920 (0x0780) is stored as 0x80, 0x07. Two bytes hold values
        // up to 65535.
        tile[i * 2] = static_cast<uint8_t>(head[i] & 0xff);
        tile[i * 2 + 1] = static_cast<uint8_t>(head[i] >> 8);
      }
      for (uint32_t r = 0; r < th; ++r) {
        const size_t off = size_t{ty + r} * stride + size_t{tx} * 4;
        // Converts one row at a time, so the strides are never used and can be 0. Rows are packed
        // without gaps in the message, and the bytes end up in the R, G, B, A order that it calls
        // for.
        libyuv::ARGBToABGR(argb.data() + off, 0, tile.data() + kTileHead + size_t{r} * tw * 4, 0, static_cast<int>(tw),
                           1);
        // Only changed tiles need copying: in the others last already equals the new picture.
        std::memcpy(last.data() + off, argb.data() + off, size_t{tw} * 4);
      }
      // The same buffer is refilled for the next tile, so a sink that needs the bytes later must
      // copy them during the call.
      sink(tile);
      ++tiles;
    }
  }
  return tiles;
}

// Returns 2 when the decoder does not open, 3 at the first packet that does not decode, and 0 once
// the input ends.
int run_decode(int threads, bool av1) {
  Tiler tiler(threads, av1);
  if (!tiler.ok()) return 2;
  std::vector<uint8_t> packet;
  size_t tiles = 0;
  // Does nothing but is not empty: an empty TileSink would make feed() stop after decoding, and
  // the conversion and tiling would go unmeasured.
  const TileSink drop = [](std::span<const uint8_t>) {};
  while (read_packet(STDIN_FILENO, packet)) {
    const int got = tiler.feed(packet, drop);
    if (got < 0) return 3;
    tiles += static_cast<size_t>(got);
  }
  std::fprintf(stderr, "bare decode: %zu tiles\n", tiles);
  return 0;
}

}  // namespace glass_bare
