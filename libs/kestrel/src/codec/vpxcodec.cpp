#include "kestrel/codec/vpxcodec.h"

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kestrel/codec/encode_input.h"
#include "codec/vpxcodec_convert.h"
#include "wyq_common/log.h"

namespace kestrel::common::vpxcodec {

namespace {

constexpr std::string_view kLogTarget = "kestrel::common::vpxcodec";
constexpr std::string_view kModule = "kestrel::common::vpxcodec";
constexpr unsigned kAlign = 64;
// One frame interval at 30 fps, in pts (ms): what the rate control is told lies
// between a warm-up or an earlier stream and the next stream's first picture.
constexpr int64_t kRestartGap = 33;

using wyq_common::Error;
using wyq_common::make_error;
using wyq_common::Result;

std::unexpected<Error> call_error(vpx_codec_err_t code, std::source_location where = std::source_location::current()) {
  return std::unexpected(codec::codec_call_error(static_cast<long>(code), kModule, where));
}

std::unexpected<Error> with_context(std::string_view context, const Error& cause) {
  return make_error(fmt::format("{}: {}", context, cause.message));
}


// The encoded pictures waiting in `ctx`, their pts less `pts_shift`.
void drain_packets(vpx_codec_ctx_t& ctx, int64_t pts_shift, message::EncodedVideoFrames& out) {
  vpx_codec_iter_t iter = nullptr;
  while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&ctx, &iter)) {
    if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    message::EncodedVideoFrame f;
    f.data = base::wire::Bytes(pkt->data.frame.buf, pkt->data.frame.sz);
    f.key = (pkt->data.frame.flags & VPX_FRAME_IS_KEY) != 0;
    f.pts = pkt->data.frame.pts - pts_shift;
    out.frames.push_back(std::move(f));
  }
}

}  // namespace

struct VpxEncoder::Impl {
  vpx_codec_ctx_t ctx{};
  bool initialised = false;
  // libvpx keeps a pointer to the active configuration, so it lives here.
  vpx_codec_enc_cfg_t cfg{};
  codec::EncodeInputFormat format;
  size_t needed_len = 0;
  uint32_t width = 0, height = 0;
  codec::VpxCodec codec = codec::VpxCodec::VP9;
  bool i444 = false;
  vpx_image_t image{};  // re-wrapped around each input
  bool key_next = false;  // after a warm-up or a restart: no decoder has the stream
  bool warmed = false;
  // libvpx wants its pts in order and paces its rate control by their gaps; a
  // restarted stream's own begin again near 0, so they go in shifted.
  int64_t pts_shift = 0;
  int64_t last_pts = 0;
  // The active map of the stream's frames; empty: the whole picture.
  std::vector<unsigned char> changed_map;
  std::vector<unsigned char> segments;  // VP8's segment map beside it

  // Puts the stream's own active map back (after a heal's, or for a key frame owed,
  // which codes the whole picture).
  void apply_changed_map();
  // The active map (null: every macroblock) and, for VP8, the segment map that
  // keeps the skipped macroblocks unfiltered.
  void apply_map(const unsigned char* active);

  ~Impl() {
    if (initialised && vpx_codec_destroy(&ctx) != VPX_CODEC_OK) WLOG_ERROR("failed to destroy vpx codec");
  }

  vpx_img_fmt_t img_fmt() const { return i444 ? VPX_IMG_FMT_I444 : VPX_IMG_FMT_I420; }

  // Appends the compressed-frame packets waiting in the context.
  void drain(message::EncodedVideoFrames& out) { drain_packets(ctx, pts_shift, out); }
};

// The frame message of the codec's kind.
static message::VideoFrame video_frame_of(codec::VpxCodec codec, message::EncodedVideoFrames frames) {
  message::VideoFrame out;
  if (codec == codec::VpxCodec::VP9)
    out.set_vp9s(std::move(frames));
  else
    out.set_vp8s(std::move(frames));
  return out;
}

VpxEncoder::VpxEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VpxEncoder::~VpxEncoder() = default;

Result<std::unique_ptr<VpxEncoder>> VpxEncoder::create(const codec::VpxEncoderConfig& config, bool i444) {
  const bool vp9 = config.codec == codec::VpxCodec::VP9;
  vpx_codec_iface_t* iface = vp9 ? vpx_codec_vp9_cx() : vpx_codec_vp8_cx();
  if (iface == nullptr) return std::unexpected(codec::codec_call_error(0, kModule));

  auto impl = std::make_unique<Impl>();
  impl->width = config.width;
  impl->height = config.height;
  impl->codec = config.codec;
  // VP8 has no 4:4:4 profile, and the negotiation never grants it one.
  impl->i444 = i444 && vp9;

  vpx_codec_enc_cfg_t& c = impl->cfg;
  if (auto r = vpx_codec_enc_config_default(iface, &c, 0); r != VPX_CODEC_OK) return call_error(r);
  c.g_w = config.width;
  c.g_h = config.height;
  c.g_timebase = {1, 1000};
  c.rc_undershoot_pct = 95;
  c.rc_dropframe_thresh = 25;
  c.g_threads = codec::codec_thread_count();
  c.g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
  c.rc_end_usage = VPX_CBR;
  // The library's default look-ahead would hold frames back from a live stream.
  if (vp9) c.g_lag_in_frames = 0;
  if (config.keyframe_interval) {
    c.kf_min_dist = 0;
    c.kf_max_dist = static_cast<unsigned>(*config.keyframe_interval);
  } else {
    c.kf_mode = VPX_KF_DISABLED;
  }
  const auto rate = codec::quality_transform(config.quality, config.width, config.height, codec::kVpxQuantizerBounds);
  c.rc_min_quantizer = rate.min_quantizer;
  c.rc_max_quantizer = rate.max_quantizer;
  c.rc_target_bitrate = rate.target_bitrate;
  c.g_profile = impl->i444 ? 1 : 0;

  if (auto r = vpx_codec_enc_init_ver(&impl->ctx, iface, &impl->cfg, 0, VPX_ENCODER_ABI_VERSION); r != VPX_CODEC_OK)
    return call_error(r);
  impl->initialised = true;

  auto control = [&](int id, int value) { return vpx_codec_control_(&impl->ctx, id, value); };
  if (vp9) {
    if (auto r = control(VP8E_SET_CPUUSED, 7); r != VPX_CODEC_OK) return call_error(r);
    if (auto r = control(VP9E_SET_ROW_MT, 1); r != VPX_CODEC_OK) return call_error(r);
    if (auto r = control(VP9E_SET_TILE_COLUMNS, 4); r != VPX_CODEC_OK) return call_error(r);
  } else {
    if (auto r = control(VP8E_SET_CPUUSED, 12); r != VPX_CODEC_OK) return call_error(r);
  }

  // The layout libvpx computes for a picture of this size, read off a wrap around
  // a placeholder address that is never dereferenced.
  vpx_image_t probe{};
  auto* placeholder = reinterpret_cast<unsigned char*>(uintptr_t{1} << 16);
  if (vpx_img_wrap(&probe, impl->img_fmt(), config.width, config.height, kAlign, placeholder) == nullptr)
    return std::unexpected(codec::codec_call_error(0, kModule));
  codec::EncodeInputFormat& f = impl->format;
  f.pixfmt = impl->i444 ? PixelFormat::I444 : PixelFormat::I420;
  f.stride.assign(std::begin(probe.stride), std::end(probe.stride));
  for (auto& s : f.stride) s = static_cast<size_t>(std::max(0, static_cast<int>(s)));
  f.width = probe.w;
  f.height = probe.h;
  f.u_offset = static_cast<size_t>(probe.planes[1] - probe.planes[0]);
  f.v_offset = static_cast<size_t>(probe.planes[2] - probe.planes[0]);
  // The real extent of the padded planes, not w×h×12/8.
  auto layout = codec::input_layout(f);
  if (!layout) return std::unexpected(layout.error());
  impl->needed_len = layout->end;
  return std::unique_ptr<VpxEncoder>(new VpxEncoder(std::move(impl)));
}

Result<message::VideoFrame> VpxEncoder::encode_to_message(std::span<const uint8_t> frame, int64_t ms) {
  Impl& m = *impl_;
  if (frame.size() < m.needed_len) return with_context("Failed to encode", Error("len not enough"));
  // Wrapped, not copied; libvpx only reads the planes.
  if (vpx_img_wrap(&m.image, m.img_fmt(), m.width, m.height, kAlign, const_cast<uint8_t*>(frame.data())) == nullptr)
    return with_context("Failed to encode", codec::codec_call_error(0, kModule));
  const vpx_enc_frame_flags_t flags = m.key_next ? VPX_EFLAG_FORCE_KF : 0;
  const int64_t pts = ms + m.pts_shift;
  if (auto r = vpx_codec_encode(&m.ctx, &m.image, pts, 1, flags, VPX_DL_REALTIME); r != VPX_CODEC_OK)
    return with_context("Failed to encode", call_error(r).error());
  m.last_pts = pts;
  message::EncodedVideoFrames frames;
  m.drain(frames);
  if (auto r = vpx_codec_encode(&m.ctx, nullptr, -1, 1, 0, VPX_DL_REALTIME); r != VPX_CODEC_OK)
    return with_context("Failed to flush", call_error(r).error());
  m.drain(frames);
  if (frames.frames.empty()) return make_error("no valid frame");
  // Owed until a key frame comes out, not merely asked for.
  if (std::any_of(frames.frames.begin(), frames.frames.end(), [](const auto& f) { return f.key; })) m.key_next = false;
  return video_frame_of(m.codec, std::move(frames));
}

namespace {

// The 16x16 macroblocks a heal region touches, as libvpx's active map wants them.
std::vector<unsigned char> active_map(const codec::HealRegion& region, uint32_t width, uint32_t height,
                                      unsigned& cols, unsigned& rows) {
  cols = (width + 15) / 16;
  rows = (height + 15) / 16;
  std::vector<unsigned char> map(size_t{cols} * rows, 0);
  if (region.cell == 0) return map;
  for (unsigned r = 0; r < rows; ++r)
    for (unsigned c = 0; c < cols; ++c) map[size_t{r} * cols + c] = region.marked(c * 16 / region.cell, r * 16 / region.cell);
  return map;
}

}  // namespace

void VpxEncoder::Impl::apply_changed_map() {
  apply_map(changed_map.empty() || key_next ? nullptr : changed_map.data());
}

void VpxEncoder::Impl::apply_map(const unsigned char* active) {
  const unsigned cols = (width + 15) / 16, rows = (height + 15) / 16;
  const bool whole = active == nullptr;
  vpx_active_map_t map{const_cast<unsigned char*>(active), rows, cols};
  if (auto r = vpx_codec_control(&ctx, VP8E_SET_ACTIVEMAP, &map); r != VPX_CODEC_OK)
    WLOG_ERROR("failed to set the active map: {}", call_error(r).error().message);
  if (codec != codec::VpxCodec::VP8) return;
  // VP8 filters the edges of skipped macroblocks too: left alone, they are left unfiltered.
  segments.assign(size_t{cols} * rows, 1);
  if (!whole) segments.assign(active, active + size_t{cols} * rows);
  vpx_roi_map_t roi{};
  roi.enabled = whole ? 0 : 1;
  roi.roi_map = segments.data();
  roi.rows = rows;
  roi.cols = cols;
  roi.delta_lf[0] = -63;
  if (auto r = vpx_codec_control(&ctx, VP8E_SET_ROI_MAP, &roi); r != VPX_CODEC_OK)
    WLOG_ERROR("failed to set the segment map: {}", call_error(r).error().message);
}

void VpxEncoder::set_changed_region(const codec::HealRegion* changed) {
  Impl& m = *impl_;
  const bool every = changed != nullptr && std::all_of(changed->cells.begin(), changed->cells.end(), [](uint8_t c) { return c != 0; });
  if (changed == nullptr || changed->cell == 0 || changed->cell % 16 != 0 || every) {
    m.changed_map.clear();
  } else {
    unsigned cols = 0, rows = 0;
    m.changed_map = active_map(*changed, m.width, m.height, cols, rows);
  }
  m.apply_changed_map();
}

// A frame of the stream itself: only the region's macroblocks are coded (the rest
// is skipped, as the decoder has it), at quantizer 0 (lossless for VP9) with room
// in the rate control; then the stream's settings are back.
Result<message::VideoFrame> VpxEncoder::encode_heal(std::span<const uint8_t> frame, int64_t ms,
                                                    const codec::HealRegion& region) {
  Impl& m = *impl_;
  if (frame.size() < m.needed_len) return with_context("Failed to heal", Error("len not enough"));
  // A key frame owed codes the whole picture; the heal waits for it.
  if (m.key_next) return make_error("no valid frame");
  if (region.cell == 0 || region.cell % 16 != 0 || region.empty()) return make_error("nothing to heal");
  const bool vp8 = m.codec == codec::VpxCodec::VP8;
  // VP8's inter frames at quantizer 0 leave a few percent at sharp edges: most of
  // the picture comes as a key frame of the stream at quantizer 0 instead (its
  // cost is about the same), within a level or two.
  const bool whole = vp8 && region.most();
  unsigned cols = 0, rows = 0;
  auto map = active_map(region, m.width, m.height, cols, rows);
  // The heal's own segment map too: with the stream's, the macroblocks beside the
  // region were filtered whenever the stream had no changed region of its own.
  m.apply_map(whole ? nullptr : map.data());
  const vpx_codec_enc_cfg_t normal = m.cfg;
  m.cfg.rc_min_quantizer = m.cfg.rc_max_quantizer = 0;
  m.cfg.rc_dropframe_thresh = 0;
  // Room for the large frame; back at the stream's rate the buffer is clamped to
  // its size, so the frames after it are not starved to pay for it.
  m.cfg.rc_target_bitrate = codec::heal_bitrate(normal.rc_target_bitrate);
  Result<message::VideoFrame> out = make_error("no valid frame");
  if (auto r = vpx_codec_enc_config_set(&m.ctx, &m.cfg); r != VPX_CODEC_OK) {
    out = call_error(r);
  } else {
    // VP8's fastest setting skips blocks whose residue looks small, which is all
    // of it here. A positive value lets VP8 choose its speed from how long the
    // last frames took, so on a loaded machine the heal came out at the fastest
    // one: the heal's speed is fixed (negative).
    if (vp8) (void)vpx_codec_control(&m.ctx, VP8E_SET_CPUUSED, -4);
    if (whole) {
      m.key_next = true;
      m.apply_changed_map();  // a key frame codes everything
    }
    out = encode_to_message(frame, ms);
    if (vp8) (void)vpx_codec_control(&m.ctx, VP8E_SET_CPUUSED, 12);
  }
  m.cfg = normal;
  if (auto r = vpx_codec_enc_config_set(&m.ctx, &m.cfg); r != VPX_CODEC_OK)
    WLOG_ERROR("failed to restore the rate settings after a heal: {}", call_error(r).error().message);
  m.apply_changed_map();
  return out;
}

codec::EncodeInputFormat VpxEncoder::input_format() const { return impl_->format; }

Result<void> VpxEncoder::set_quality(float quality) {
  Impl& m = *impl_;
  const vpx_codec_enc_cfg_t previous = m.cfg;
  const auto rate = codec::quality_transform(quality, m.width, m.height, codec::kVpxQuantizerBounds);
  m.cfg.rc_min_quantizer = rate.min_quantizer;
  m.cfg.rc_max_quantizer = rate.max_quantizer;
  m.cfg.rc_target_bitrate = rate.target_bitrate;
  if (auto r = vpx_codec_enc_config_set(&m.ctx, &m.cfg); r != VPX_CODEC_OK) {
    // libvpx keeps the previous configuration active; so do we.
    m.cfg = previous;
    return call_error(r);
  }
  return {};
}

void VpxEncoder::warm_up() {
  Impl& m = *impl_;
  if (m.warmed) return;
  m.warmed = true;
  // Black in both chroma layouts: luma 16, chroma 128. Its pts comes a frame
  // interval before the first real one, and its packets are dropped.
  std::vector<uint8_t> blank(m.needed_len, 128);
  std::memset(blank.data(), 16, std::min(blank.size(), m.format.u_offset));
  vpx_image_t image{};
  if (vpx_img_wrap(&image, m.img_fmt(), m.width, m.height, kAlign, blank.data()) == nullptr) return;
  m.last_pts = -kRestartGap;
  if (vpx_codec_encode(&m.ctx, &image, m.last_pts, 1, 0, VPX_DL_REALTIME) != VPX_CODEC_OK) return;
  message::EncodedVideoFrames dropped;
  m.drain(dropped);
  if (vpx_codec_encode(&m.ctx, nullptr, -1, 1, 0, VPX_DL_REALTIME) == VPX_CODEC_OK) m.drain(dropped);
  // No decoder saw it: the real pictures are a stream of their own.
  restart_stream();
}

bool VpxEncoder::restart_stream() {
  Impl& m = *impl_;
  m.pts_shift = m.last_pts + kRestartGap;
  m.key_next = true;
  return true;
}

uint32_t VpxEncoder::bitrate() const { return impl_->cfg.rc_target_bitrate; }

VpxEncoder::Settings VpxEncoder::settings() const {
  const auto& c = impl_->cfg;
  return Settings{c.rc_min_quantizer, c.rc_max_quantizer, c.rc_target_bitrate, c.g_profile, c.g_threads};
}

// ---------------------------------------------------------------------------

struct VpxDecoder::Impl {
  vpx_codec_ctx_t ctx{};
  bool initialised = false;
  codec::VpxCodec codec = codec::VpxCodec::VP9;
  FrameBufferPool pool;
  const vpx_image_t* last = nullptr;  // valid until the next decode call

  ~Impl() {
    if (initialised && vpx_codec_destroy(&ctx) != VPX_CODEC_OK) WLOG_ERROR("failed to destroy vpx codec");
  }

  // Key frames announce their size; one above the cap is refused before libvpx
  // allocates anything for it.
  Result<void> check_announced_size(std::span<const uint8_t> data) const {
    vpx_codec_stream_info_t si{};
    si.sz = sizeof si;
    vpx_codec_iface_t* iface = codec == codec::VpxCodec::VP9 ? vpx_codec_vp9_dx() : vpx_codec_vp8_dx();
    if (vpx_codec_peek_stream_info(iface, data.data(), static_cast<unsigned>(data.size()), &si) != VPX_CODEC_OK)
      return {};  // not a key frame, or unreadable: the decoder judges it
    if (si.is_kf && !decoded_size_allowed(si.w, si.h))
      return make_error(fmt::format("picture too large: {}x{}", si.w, si.h));
    return {};
  }

  Result<void> decode_one(const uint8_t* data, size_t size) {
    if (auto r = vpx_codec_decode(&ctx, data, static_cast<unsigned>(size), nullptr, 0); r != VPX_CODEC_OK)
      return call_error(r);
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_image_t* img = vpx_codec_get_frame(&ctx, &iter)) last = img;
    return {};
  }
};

VpxDecoder::VpxDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VpxDecoder::~VpxDecoder() = default;

Result<std::unique_ptr<VpxDecoder>> VpxDecoder::create(codec::VpxCodec codec) {
  const bool vp9 = codec == codec::VpxCodec::VP9;
  vpx_codec_iface_t* iface = vp9 ? vpx_codec_vp9_dx() : vpx_codec_vp8_dx();
  if (iface == nullptr) return std::unexpected(codec::codec_call_error(0, kModule));
  auto impl = std::make_unique<Impl>();
  impl->codec = codec;
  vpx_codec_dec_cfg_t cfg{};
  cfg.threads = codec::codec_thread_count();
  if (auto r = vpx_codec_dec_init_ver(&impl->ctx, iface, &cfg, 0, VPX_DECODER_ABI_VERSION); r != VPX_CODEC_OK)
    return call_error(r);
  impl->initialised = true;
  if (vp9) {
    // Our buffers: an oversized picture is refused at allocation, and every plane
    // can be checked against the buffer it lies in.
    auto r = vpx_codec_set_frame_buffer_functions(&impl->ctx, &FrameBufferPool::get, &FrameBufferPool::release,
                                                  &impl->pool);
    if (r != VPX_CODEC_OK) return call_error(r);
  }
  return std::unique_ptr<VpxDecoder>(new VpxDecoder(std::move(impl)));
}

Result<bool> VpxDecoder::decode_and_convert(const std::vector<message::EncodedVideoFrame>& frames, RgbImage& rgb,
                                            message::Chroma& chroma) {
  Impl& m = *impl_;
  m.last = nullptr;
  for (const auto& f : frames) {
    if (auto r = m.check_announced_size(f.data.span()); !r) return std::unexpected(r.error());
    if (auto r = m.decode_one(f.data.data(), f.data.size()); !r) return std::unexpected(r.error());
  }
  if (auto r = m.decode_one(nullptr, 0); !r) return std::unexpected(r.error());
  if (m.last == nullptr) return false;
  auto planes = checked_planes(*m.last, m.codec == codec::VpxCodec::VP9 ? &m.pool : nullptr);
  if (!planes) {
    m.last = nullptr;
    return std::unexpected(planes.error());
  }
  if (auto r = convert_planes(*planes, rgb); !r) return std::unexpected(r.error());
  chroma = planes->i444 ? message::Chroma::I444 : message::Chroma::I420;
  return true;
}

std::optional<DecodedPlanes> VpxDecoder::last_planes() const {
  if (impl_->last == nullptr) return std::nullopt;
  auto planes = checked_planes(*impl_->last, impl_->codec == codec::VpxCodec::VP9 ? &impl_->pool : nullptr);
  if (!planes) return std::nullopt;
  return *planes;
}

}  // namespace kestrel::common::vpxcodec
