// The AV1 decoder: libaom decodes into frame buffers we own, so an oversized
// picture is refused before libaom sizes anything for it.

#include <aom/aom_decoder.h>
#include <aom/aomdx.h>
#include <libyuv/convert_argb.h>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "codec/aom_obu.h"
#include "kestrel/codec/aom.h"
#include "wyq_common/log.h"

namespace kestrel::common::aom {

namespace {

// Turns a batch of AV1 data into one packed RGB picture, the newest that the batch yields. Each
// input's sequence headers are measured before libaom gets the bytes, and libaom then decodes into
// a pool that Impl owns and serves through two callbacks. The last picture drained has its planes
// checked against that pool before libyuv converts them. The checked planes stay readable through
// last_planes until the next decode call clears them.
constexpr std::string_view kLogTarget = "kestrel::common::aom";
constexpr std::string_view kModule = "kestrel::common::aom";

// Frame buffers for the largest allowed picture (4:4:4, with libaom's borders and
// alignment); anything bigger is a picture above the cap.
constexpr size_t kMaxFrameBufferBytes = size_t{3} * (kMaxDecodedSide + 1024) * (kMaxDecodedSide + 1024);

// The maximum frame size of a sequence header payload.
std::optional<PictureSize> announced_size(std::span<const uint8_t> payload) {
  const auto s = parse_sequence_header(payload);
  if (!s) return std::nullopt;
  return PictureSize{s->max_width, s->max_height};
}

}  // namespace

// An empty optional means that no sequence header was found, which is not an error; a header that
// fails to parse is. Width and height are maximised separately, so headers of 1280x1920 and
// 1920x1080 give 1920x1920, a box that covers both.
wyq_common::Result<std::optional<PictureSize>> announced_picture_size(std::span<const uint8_t> tu) {
  std::optional<PictureSize> largest;
  // libaom stops at broken framing too, so nothing past it is decoded.
  ObuReader obus(tu);
  while (const auto obu = obus.next()) {
    if (obu->type != kObuSequenceHeader) continue;
    auto s = announced_size(obu->payload);
    if (!s) return wyq_common::make_error("invalid AV1 sequence header");
    // Several sequence headers: the decoder may switch to any of them.
    largest = PictureSize{std::max(s->width, largest ? largest->width : 0u),
                          std::max(s->height, largest ? largest->height : 0u)};
  }
  return largest;
}

// libaom keeps this object's address as the callbacks' priv, so it must stay at one address while
// the codec lives; moving the unique_ptr that holds it is fine.
struct AomDecoder::Impl {
  struct Buffer {
    std::unique_ptr<uint8_t[]> data;
    // Bytes allocated, which can exceed what the current user of the buffer asked for.
    size_t capacity = 0;
    bool in_use = false;
  };

  aom_codec_ctx_t ctx{};
  // Tells the destructor whether ctx holds a codec to destroy.
  bool initialised = false;
  bool row_threads = false;
  std::mutex pool_mutex;  // libaom may ask from its worker threads
  std::vector<Buffer> pool;
  std::optional<DecodedPlanes> planes;

  // The reserved capacity is also the pool's limit: get_buffer never grows past it, because
  // fb->priv points at elements of this vector.
  Impl() { pool.reserve(32); }
  // The body runs before the members are destroyed, so the pool and its mutex still exist while
  // libaom hands back its buffers.
  ~Impl() {
    if (initialised && aom_codec_destroy(&ctx) != AOM_CODEC_OK) {
      WLOG_ERROR("failed to destroy aom codec");
      std::abort();
    }
  }

  // Takes the first free buffer that is large enough, else regrows the first free one, else adds
  // an entry. With free buffers of 1 MB and 3 MB, a request for 2 MB takes the second and one for
  // 4 MB regrows the first. A return of -1 tells libaom there is no buffer.
  static int get_buffer(void* priv, size_t min_size, aom_codec_frame_buffer_t* fb) {
    auto& self = *static_cast<Impl*>(priv);
    if (min_size == 0 || min_size > kMaxFrameBufferBytes) return -1;
    std::lock_guard lock(self.pool_mutex);
    Buffer* pick = nullptr;
    for (auto& b : self.pool) {
      if (b.in_use) continue;
      if (b.capacity >= min_size) {
        pick = &b;
        break;
      }
      if (!pick) pick = &b;
    }
    if (!pick) {
      if (self.pool.size() == self.pool.capacity()) return -1;  // would move buffers libaom holds
      pick = &self.pool.emplace_back();
    }
    if (pick->capacity < min_size) {
      // The nothrow form matters because an exception must not unwind through libaom's C frames.
      // On failure the entry stays in the pool, free and with capacity 0, so a later request can
      // try it again.
      pick->data.reset(new (std::nothrow) uint8_t[min_size]);
      pick->capacity = pick->data ? min_size : 0;
      if (!pick->data) return -1;
      // libaom wants new memory zeroed; a buffer handed back holds what it decoded
      // there, as in libaom's own pool, and costs no clearing of a whole frame again.
      std::memset(pick->data.get(), 0, min_size);
    }
    pick->in_use = true;
    fb->data = pick->data.get();
    fb->size = min_size;
    fb->priv = pick;
    return 0;
  }

  // Only marks the buffer free; its memory and contents stay until get_buffer hands it out again.
  static int release_buffer(void* priv, aom_codec_frame_buffer_t* fb) {
    auto& self = *static_cast<Impl*>(priv);
    std::lock_guard lock(self.pool_mutex);
    if (fb->priv) static_cast<Buffer*>(fb->priv)->in_use = false;
    return 0;
  }

  // Whether [p, p + n) lies inside one of our frame buffers.
  bool inside_pool(const uint8_t* p, size_t n) {
    std::lock_guard lock(pool_mutex);
    const auto addr = reinterpret_cast<uintptr_t>(p);
    for (const auto& b : pool) {
      const auto base = reinterpret_cast<uintptr_t>(b.data.get());
      // Compares by subtraction because addr + n could wrap. The tests before it ensure that
      // neither subtraction goes below zero. With capacity 1000 and p at offset 900, n = 100
      // passes and n = 101 does not.
      if (b.data && addr >= base && addr - base <= b.capacity && n <= b.capacity - (addr - base)) return true;
    }
    return false;
  }

  // The checked planes of a decoded image.
  wyq_common::Result<DecodedPlanes> planes_of(const aom_image_t& img) {
    if (img.fmt != AOM_IMG_FMT_I420 && img.fmt != AOM_IMG_FMT_I444)
      return wyq_common::make_error(fmt::format("unsupported AV1 picture format {:#x}", static_cast<int>(img.fmt)));
    if (img.bit_depth != 8) return wyq_common::make_error(fmt::format("unsupported AV1 bit depth {}", img.bit_depth));
    // Checks the size libaom really produced, whatever the headers announced.
    if (!decoded_size_allowed(img.d_w, img.d_h))
      return wyq_common::make_error(fmt::format("AV1 picture {}x{} above the limit", img.d_w, img.d_h));
    DecodedPlanes out;
    out.i444 = img.fmt == AOM_IMG_FMT_I444;
    for (int i = 0; i < 3; ++i) {
      const bool chroma = i > 0 && !out.i444;
      // Halved chroma sizes round up, so a 5x3 I420 picture has 3x2 chroma planes.
      const size_t w = chroma ? (size_t{img.d_w} + 1) / 2 : img.d_w;
      const size_t rows = chroma ? (size_t{img.d_h} + 1) / 2 : img.d_h;
      // The sign is tested before the cast, which would turn a negative stride into a huge size.
      if (img.stride[i] <= 0 || static_cast<size_t>(img.stride[i]) < w || !img.planes[i])
        return wyq_common::make_error("AV1 picture with a bad plane stride");
      const size_t stride = static_cast<size_t>(img.stride[i]);
      // The last row counts only its w bytes, since padding after it need not exist. Width 640,
      // stride 768 and 480 rows give 768 * 479 + 640 = 368512.
      const size_t bytes = stride * (rows - 1) + w;
      if (!inside_pool(img.planes[i], bytes)) return wyq_common::make_error("AV1 picture plane outside its buffer");
      out.planes[i] = PlaneView{{img.planes[i], bytes}, stride, w, rows};
    }
    return out;
  }
};

AomDecoder::AomDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
AomDecoder::~AomDecoder() = default;

wyq_common::Result<std::unique_ptr<AomDecoder>> AomDecoder::create() {
  aom_codec_iface_t* iface = aom_codec_av1_dx();
  if (!iface) return std::unexpected(codec::codec_call_error(0, kModule));
  auto impl = std::make_unique<Impl>();
  aom_codec_dec_cfg_t cfg{};
  cfg.threads = codec::codec_thread_count();
  cfg.w = 0;
  cfg.h = 0;
  // Lets libaom keep 8-bit streams at one byte per sample, the layout planes_of accepts.
  cfg.allow_lowbitdepth = 1;
  if (auto rc = aom_codec_dec_init_ver(&impl->ctx, iface, &cfg, 0, AOM_DECODER_ABI_VERSION); rc != AOM_CODEC_OK)
    return std::unexpected(codec::codec_call_error(rc, kModule));
  // From here on, an early return destroys the codec through ~Impl.
  impl->initialised = true;
  // Row threading from the second picture on: its set-up (a coefficient buffer
  // per superblock, zeroed) made the first picture 45 ms later at 720p.
  if (auto rc = aom_codec_control(&impl->ctx, AV1D_SET_ROW_MT, 0); rc != AOM_CODEC_OK)
    return std::unexpected(codec::codec_call_error(rc, kModule));
  if (auto rc = aom_codec_set_frame_buffer_functions(&impl->ctx, &Impl::get_buffer, &Impl::release_buffer,
                                                     impl.get());
      rc != AOM_CODEC_OK)
    return std::unexpected(codec::codec_call_error(rc, kModule));
  return std::unique_ptr<AomDecoder>(new AomDecoder(std::move(impl)));
}

wyq_common::Result<bool> AomDecoder::decode_and_convert(const std::vector<message::EncodedVideoFrame>& frames,
                                                        RgbImage& rgb, message::Chroma& chroma) {
  auto& m = *impl_;
  // Cleared first, so a call that fails or yields no picture leaves last_planes empty.
  m.planes.reset();
  // Copies the image descriptor, not the pixels; each newer picture replaces it.
  std::optional<aom_image_t> last;
  auto drain = [&] {
    aom_codec_iter_t iter = nullptr;
    while (aom_image_t* img = aom_codec_get_frame(&m.ctx, &iter)) last = *img;
  };
  // An error ends the batch, but the frames before it have already changed the decoder's state.
  for (const auto& f : frames) {
    auto announced = announced_picture_size(f.data.span());
    if (!announced) return std::unexpected(announced.error());
    if (*announced && !decoded_size_allowed((*announced)->width, (*announced)->height))
      return wyq_common::make_error(
          fmt::format("AV1 picture {}x{} above the limit", (*announced)->width, (*announced)->height));
    if (auto rc = aom_codec_decode(&m.ctx, f.data.data(), f.data.size(), nullptr); rc != AOM_CODEC_OK)
      return std::unexpected(codec::codec_call_error(rc, kModule));
    drain();
  }
  // Null data with size 0 is libaom's flush; the drain after it collects pictures still held back.
  if (auto rc = aom_codec_decode(&m.ctx, nullptr, 0, nullptr); rc != AOM_CODEC_OK)
    return std::unexpected(codec::codec_call_error(rc, kModule));
  drain();
  // No picture, as with an empty batch: rgb and chroma are left as they were.
  if (!last) return false;
  if (!m.row_threads) {
    // Set before the call, so a refusal is logged once and not retried.
    m.row_threads = true;
    if (aom_codec_control(&m.ctx, AV1D_SET_ROW_MT, 1) != AOM_CODEC_OK) WLOG_WARN("AV1 row threading not taken");
  }

  auto planes = m.planes_of(*last);
  if (!planes) return std::unexpected(planes.error());
  chroma = planes->i444 ? message::Chroma::I444 : message::Chroma::I420;
  // Success here would hand the viewer a stale picture.
  if (planes->i444 && rgb.format == RgbFormat::Raw) {
    WLOG_ERROR("unsupported pixfmt: {}", "I444");
    return wyq_common::make_error("unsupported pixfmt: I444");
  }
  rgb.width = last->d_w;
  rgb.height = last->d_h;
  const size_t stride = rgb.stride();
  const size_t need = stride * rgb.height;
  // The buffer only grows, so after a larger picture raw.size() can exceed stride * height.
  if (rgb.raw.size() < need) rgb.raw.resize(need);

  const auto& p = planes->planes;
  const int w = static_cast<int>(rgb.width), h = static_cast<int>(rgb.height), ds = static_cast<int>(stride);
  const auto ys = static_cast<int>(p[0].stride), us = static_cast<int>(p[1].stride), vs = static_cast<int>(p[2].stride);
  uint8_t* dst = rgb.raw.data();
  int rc = 0;
  if (planes->i444) {
    // Raw was refused above, which leaves ABGR and ARGB here.
    rc = rgb.format == RgbFormat::ABGR
             ? libyuv::I444ToABGR(p[0].data.data(), ys, p[1].data.data(), us, p[2].data.data(), vs, dst, ds, w, h)
             : libyuv::I444ToARGB(p[0].data.data(), ys, p[1].data.data(), us, p[2].data.data(), vs, dst, ds, w, h);
  } else {
    // libyuv names 32-bit formats by little-endian word: ARGB lies in memory as B, G, R, A, while
    // RAW is three bytes R, G, B.
    switch (rgb.format) {
      case RgbFormat::Raw:
        rc = libyuv::I420ToRAW(p[0].data.data(), ys, p[1].data.data(), us, p[2].data.data(), vs, dst, ds, w, h);
        break;
      case RgbFormat::ABGR:
        rc = libyuv::I420ToABGR(p[0].data.data(), ys, p[1].data.data(), us, p[2].data.data(), vs, dst, ds, w, h);
        break;
      case RgbFormat::ARGB:
        rc = libyuv::I420ToARGB(p[0].data.data(), ys, p[1].data.data(), us, p[2].data.data(), vs, dst, ds, w, h);
        break;
    }
  }
  if (rc != 0) return wyq_common::make_error(fmt::format("libyuv conversion failed: {}", rc));
  // Stored only after a successful conversion, so last_planes matches the picture in rgb.
  m.planes = *planes;
  return true;
}

std::optional<DecodedPlanes> AomDecoder::last_planes() const { return impl_->planes; }

}  // namespace kestrel::common::aom
