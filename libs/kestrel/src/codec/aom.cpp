#include "kestrel/codec/aom.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <random>
#include <vector>

#include <aom/aom.h>
#include <aom/aom_encoder.h>
#include <aom/aomcx.h>
#include <libyuv/convert.h>

#include "codec/aom_obu.h"
#include "text/duration.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"

namespace kestrel::common::aom {

namespace {

constexpr std::string_view kLogTarget = "kestrel::common::aom";
constexpr std::string_view kModule = "kestrel::common::aom";
constexpr std::string_view kConfigModule = "kestrel::common::aom::webrtc";

wyq_common::Error encode_failed(const wyq_common::Error& cause) {
  return wyq_common::Error("Failed to encode: " + cause.what());
}

uint32_t ceil_log2(uint32_t n) { return n <= 1 ? 0 : static_cast<uint32_t>(std::bit_width(n - 1)); }


// The encoded pictures waiting in `ctx`, with their pts.
message::EncodedVideoFrames drain_packets(aom_codec_ctx_t& ctx) {
  message::EncodedVideoFrames frames;
  aom_codec_iter_t iter = nullptr;
  while (const aom_codec_cx_pkt_t* pkt = aom_codec_get_cx_data(&ctx, &iter)) {
    if (pkt->kind != AOM_CODEC_CX_FRAME_PKT) continue;
    auto& out = frames.frames.emplace_back();
    out.data = base::wire::Bytes(pkt->data.frame.buf, pkt->data.frame.sz);
    out.key = (pkt->data.frame.flags & AOM_FRAME_IS_KEY) != 0;
    out.pts = pkt->data.frame.pts;
  }
  return frames;
}

}  // namespace

std::array<AomControl, kAomControlCount> encoder_controls(uint32_t width, uint32_t height, uint32_t threads) {
  const uint64_t pixels = uint64_t{width} * height;
  const int speed = pixels <= 57'600 ? 8 : pixels <= 230'400 ? 9 : 10;
  // Four threads on a small 4:3 or 16:9 picture split better into rows.
  const bool rows = threads == 4 && width == 640 && (height == 360 || height == 480);
  const int tiles = static_cast<int>(ceil_log2(threads));
  const int superblock = pixels >= 518'400 && pixels < 2'073'600 && threads >= 4 ? AOM_SUPERBLOCK_SIZE_64X64
                                                                                  : AOM_SUPERBLOCK_SIZE_DYNAMIC;
  return {{
      {AOME_SET_CPUUSED, speed},
      {AV1E_SET_ENABLE_CDEF, 1},
      {AV1E_SET_ENABLE_TPL_MODEL, 0},
      {AV1E_SET_DELTAQ_MODE, 0},
      {AV1E_SET_ENABLE_ORDER_HINT, 0},
      {AV1E_SET_AQ_MODE, 3},
      {AOME_SET_MAX_INTRA_BITRATE_PCT, 300},
      {AV1E_SET_COEFF_COST_UPD_FREQ, 3},
      {AV1E_SET_MODE_COST_UPD_FREQ, 3},
      {AV1E_SET_MV_COST_UPD_FREQ, 3},
      {AV1E_SET_TUNE_CONTENT, AOM_CONTENT_SCREEN},
      {AV1E_SET_ENABLE_PALETTE, 1},
      {rows ? AV1E_SET_TILE_ROWS : AV1E_SET_TILE_COLUMNS, tiles},
      {AV1E_SET_ROW_MT, 1},
      {AV1E_SET_ENABLE_OBMC, 0},
      {AV1E_SET_NOISE_SENSITIVITY, 0},
      {AV1E_SET_ENABLE_WARPED_MOTION, 0},
      {AV1E_SET_ENABLE_GLOBAL_MOTION, 0},
      {AV1E_SET_ENABLE_REF_FRAME_MVS, 0},
      {AV1E_SET_SUPERBLOCK_SIZE, superblock},
      {AV1E_SET_ENABLE_CFL_INTRA, 0},
      {AV1E_SET_ENABLE_SMOOTH_INTRA, 0},
      {AV1E_SET_ENABLE_ANGLE_DELTA, 0},
      {AV1E_SET_ENABLE_FILTER_INTRA, 0},
      {AV1E_SET_INTRA_DEFAULT_TX_ONLY, 1},
      {AV1E_SET_DISABLE_TRELLIS_QUANT, 1},
      {AV1E_SET_ENABLE_DIST_WTD_COMP, 0},
      {AV1E_SET_ENABLE_DIFF_WTD_COMP, 0},
      {AV1E_SET_ENABLE_DUAL_FILTER, 0},
      {AV1E_SET_ENABLE_INTERINTRA_COMP, 0},
      {AV1E_SET_ENABLE_INTERINTRA_WEDGE, 0},
      {AV1E_SET_ENABLE_INTRA_EDGE_FILTER, 0},
      {AV1E_SET_ENABLE_INTRABC, 0},
      {AV1E_SET_ENABLE_MASKED_COMP, 0},
      {AV1E_SET_ENABLE_PAETH_INTRA, 0},
      {AV1E_SET_ENABLE_QM, 0},
      {AV1E_SET_ENABLE_RECT_PARTITIONS, 0},
      {AV1E_SET_ENABLE_RESTORATION, 0},
      {AV1E_SET_ENABLE_SMOOTH_INTERINTRA, 0},
      {AV1E_SET_ENABLE_TX64, 0},
      {AV1E_SET_MAX_REFERENCE_FRAMES, 3},
  }};
}

// A context heal frames come from, made at the first of them: a fixed fine
// quantizer and a rate control of its own, so the stream's never sees the large
// frames (libaom's CBR control aborts when its bounds change mid-stream).
struct AomHealContext {
  aom_codec_ctx_t ctx{};
  bool initialised = false;
  int64_t pts = 0;

  ~AomHealContext() {
    if (initialised && aom_codec_destroy(&ctx) != AOM_CODEC_OK) WLOG_ERROR("failed to destroy aom codec");
  }
};

struct AomEncoder::Impl {
  aom_codec_ctx_t ctx{};
  aom_codec_enc_cfg_t cfg{};
  bool initialised = false;
  codec::EncodeInputFormat format;
  size_t input_end = 0;
  uint32_t width = 0, height = 0;
  bool i444 = false;
  aom_image_t image{};
  // The stream as the decoder has it, read off the encoder's own output: the
  // sequence header, the slots that hold the picture shown last, and the slots a
  // heal wrote, whose coding state the stream's context does not know: until it has
  // written them again its frames take no state from a slot.
  std::vector<uint8_t> sequence_header;
  std::optional<SequenceInfo> sequence;
  bool stream_readable = true;
  uint8_t shown_slots = 0;   // the slots one buffer of the shown picture is in
  uint8_t healed_slots = 0;
  std::array<uint64_t, 8> slot_writer{};  // which frame last wrote each slot
  uint64_t frames_read = 0;
  bool force_key = false;  // after a whole-picture heal the stream's context could not take
  void note_refresh(uint8_t slots);
  std::unique_ptr<AomHealContext> heal;
  std::unique_ptr<AomHealContext> key_heal;  // lossless key frames of the whole picture
  std::vector<uint8_t> heal_input;

  void note_output(const message::EncodedVideoFrames& frames);

  ~Impl() {
    if (initialised && aom_codec_destroy(&ctx) != AOM_CODEC_OK) {
      WLOG_ERROR("failed to destroy aom codec");
      std::abort();
    }
  }
};

AomEncoder::AomEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AomEncoder::~AomEncoder() = default;

wyq_common::Result<std::unique_ptr<AomEncoder>> AomEncoder::create(const codec::EncoderConfig& config, bool i444) {
  const auto* aom_config = std::get_if<codec::AomEncoderConfig>(&config);
  if (!aom_config) return wyq_common::make_error("encoder type mismatch");
  const auto& c = *aom_config;

  aom_codec_iface_t* iface = aom_codec_av1_cx();
  if (!iface) return std::unexpected(codec::codec_call_error(0, kConfigModule));
  auto impl = std::make_unique<Impl>();
  auto& cfg = impl->cfg;
  if (auto rc = aom_codec_enc_config_default(iface, &cfg, AOM_USAGE_REALTIME); rc != AOM_CODEC_OK)
    return std::unexpected(codec::codec_call_error(rc, kConfigModule));
  cfg.g_usage = AOM_USAGE_REALTIME;
  cfg.g_w = c.width;
  cfg.g_h = c.height;
  cfg.g_threads = codec::codec_thread_count();
  cfg.g_timebase = {1, 1000};
  cfg.g_input_bit_depth = 8;
  cfg.g_profile = i444 ? 1 : 0;
  cfg.g_error_resilient = 0;
  cfg.g_pass = AOM_RC_ONE_PASS;
  cfg.g_lag_in_frames = 0;
  cfg.rc_end_usage = AOM_CBR;
  cfg.rc_undershoot_pct = 50;
  cfg.rc_overshoot_pct = 50;
  cfg.rc_buf_sz = 1000;
  cfg.rc_buf_initial_sz = 600;
  cfg.rc_buf_optimal_sz = 600;
  if (c.keyframe_interval) {
    cfg.kf_min_dist = 0;
    cfg.kf_max_dist = static_cast<unsigned>(std::min<size_t>(*c.keyframe_interval, UINT32_MAX));
  } else {
    cfg.kf_mode = AOM_KF_DISABLED;
  }
  const auto rate = codec::quality_transform(c.quality, c.width, c.height, codec::kAomQuantizerBounds);
  cfg.rc_min_quantizer = rate.min_quantizer;
  cfg.rc_max_quantizer = rate.max_quantizer;
  cfg.rc_target_bitrate = rate.target_bitrate;

  if (auto rc = aom_codec_enc_init_ver(&impl->ctx, iface, &cfg, 0, AOM_ENCODER_ABI_VERSION); rc != AOM_CODEC_OK)
    return std::unexpected(codec::codec_call_error(rc, kConfigModule));
  impl->initialised = true;

  for (const auto& control : encoder_controls(cfg.g_w, cfg.g_h, cfg.g_threads)) {
    if (auto rc = aom_codec_control(&impl->ctx, control.id, control.value); rc != AOM_CODEC_OK)
      WLOG_WARN("Failed to call call_aom_allow_err, {}", codec::codec_call_error(rc, kConfigModule).what());
  }

  const aom_img_fmt_t fmt = i444 ? AOM_IMG_FMT_I444 : AOM_IMG_FMT_I420;
  // A placeholder address: only the plane distances and strides are kept.
  alignas(64) static uint8_t placeholder[64];
  aom_image_t probe{};
  if (!aom_img_wrap(&probe, fmt, c.width, c.height, 64, placeholder))
    return wyq_common::make_error("Failed to lay out the AV1 input picture");
  auto& f = impl->format;
  f.pixfmt = i444 ? PixelFormat::I444 : PixelFormat::I420;
  f.stride = {static_cast<size_t>(probe.stride[0]), static_cast<size_t>(probe.stride[1]),
              static_cast<size_t>(probe.stride[2])};
  f.width = probe.w;
  f.height = probe.h;
  f.u_offset = static_cast<size_t>(probe.planes[1] - probe.planes[0]);
  f.v_offset = static_cast<size_t>(probe.planes[2] - probe.planes[0]);
  auto layout = codec::input_layout(f);
  if (!layout) return std::unexpected(layout.error());
  impl->input_end = layout->end;
  impl->width = c.width;
  impl->height = c.height;
  impl->i444 = i444;
  return std::unique_ptr<AomEncoder>(new AomEncoder(std::move(impl)));
}

wyq_common::Result<message::VideoFrame> AomEncoder::encode_to_message(std::span<const uint8_t> frame, int64_t ms) {
  auto& m = *impl_;
  // The real aligned plane extents: a tight count lets libaom read past the buffer.
  if (frame.size() < m.input_end) return std::unexpected(encode_failed(wyq_common::Error("len not enough")));
  const aom_img_fmt_t fmt = m.i444 ? AOM_IMG_FMT_I444 : AOM_IMG_FMT_I420;
  // libaom only reads the picture; the wrap needs a mutable pointer.
  if (!aom_img_wrap(&m.image, fmt, m.width, m.height, 64, const_cast<uint8_t*>(frame.data())))
    return std::unexpected(encode_failed(wyq_common::Error("aom_img_wrap failed")));
  // Until the stream has written the slots a heal wrote, it takes no coding state
  // from a slot.
  aom_enc_frame_flags_t flags = m.healed_slots != 0 ? AOM_EFLAG_SET_PRIMARY_REF_NONE : 0;
  if (m.force_key) flags = AOM_EFLAG_FORCE_KF;
  if (auto rc = aom_codec_encode(&m.ctx, &m.image, ms, 1, flags); rc != AOM_CODEC_OK)
    return std::unexpected(encode_failed(codec::codec_call_error(rc, kModule)));

  message::EncodedVideoFrames frames = drain_packets(m.ctx);
  m.note_output(frames);
  if (std::any_of(frames.frames.begin(), frames.frames.end(), [](const auto& f) { return f.key; })) m.force_key = false;
  if (frames.frames.empty()) return wyq_common::make_error("no valid frame");
  message::VideoFrame vf;
  vf.set_av1s(std::move(frames));
  return vf;
}

void AomEncoder::Impl::note_output(const message::EncodedVideoFrames& frames) {
  for (const auto& f : frames.frames) {
    ObuReader obus(f.data.span());
    while (const auto obu = obus.next()) {
      if (obu->type != kObuSequenceHeader) continue;
      sequence_header.assign(obu->payload.begin(), obu->payload.end());
      sequence = parse_sequence_header(obu->payload);
    }
    auto refreshes = sequence ? read_frame_refreshes(f.data.span(), *sequence) : std::nullopt;
    if (!refreshes) {
      // Nothing of the stream can be followed from here: no heals.
      stream_readable = false;
      continue;
    }
    for (const FrameRefresh& r : *refreshes) {
      healed_slots &= static_cast<uint8_t>(~r.refresh);
      note_refresh(r.refresh);
      if (!r.shown) continue;
      if (r.shown_slot < 0) {
        shown_slots = r.refresh;
        continue;
      }
      // A frame shown from a slot: the slots its buffer is in.
      shown_slots = 0;
      for (int slot = 0; slot < 8; ++slot)
        if (slot_writer[slot] == slot_writer[r.shown_slot]) shown_slots |= static_cast<uint8_t>(1u << slot);
    }
  }
}

void AomEncoder::Impl::note_refresh(uint8_t slots) {
  ++frames_read;
  for (int slot = 0; slot < 8; ++slot)
    if ((slots >> slot) & 1) slot_writer[slot] = frames_read;
}

namespace {

// AV1 realtime inter frames at quantizer 0 come out of this libaom with blocks far
// off the input (up to 198 levels, measured); at 1 they come within a few levels.
constexpr unsigned kHealQuantizer = 1;

wyq_common::Error heal_failed(std::string_view what) { return wyq_common::Error(fmt::format("heal: {}", what)); }

aom_image_t wrap_input(bool i444, uint32_t w, uint32_t h, const uint8_t* data) {
  aom_image_t img{};
  aom_img_wrap(&img, i444 ? AOM_IMG_FMT_I444 : AOM_IMG_FMT_I420, w, h, 64, const_cast<uint8_t*>(data));
  return img;
}

}  // namespace

// The heal context, after a blank key frame that only readies it: its sequence
// header must be the stream's, or its frames would not read in the stream.
static wyq_common::Result<std::unique_ptr<AomHealContext>> make_heal_context(const AomEncoder::Impl& m) {
  auto heal = std::make_unique<AomHealContext>();
  aom_codec_enc_cfg_t cfg = m.cfg;
  cfg.rc_end_usage = AOM_Q;
  cfg.rc_min_quantizer = cfg.rc_max_quantizer = kHealQuantizer;
  cfg.rc_dropframe_thresh = 0;
  cfg.kf_mode = AOM_KF_DISABLED;
  if (auto rc = aom_codec_enc_init_ver(&heal->ctx, aom_codec_av1_cx(), &cfg, 0, AOM_ENCODER_ABI_VERSION); rc != AOM_CODEC_OK)
    return std::unexpected(encode_failed(codec::codec_call_error(rc, kModule)));
  heal->initialised = true;
  for (const auto& control : encoder_controls(cfg.g_w, cfg.g_h, cfg.g_threads)) {
    if (auto rc = aom_codec_control(&heal->ctx, control.id, control.value); rc != AOM_CODEC_OK)
      WLOG_WARN("Failed to call call_aom_allow_err, {}", codec::codec_call_error(rc, kModule).what());
  }
  // A fixed quantizer takes no adaptive quantisation.
  for (const AomControl control : {AomControl{AV1E_SET_AQ_MODE, 0}, AomControl{AOME_SET_CQ_LEVEL, kHealQuantizer}}) {
    if (auto rc = aom_codec_control(&heal->ctx, control.id, control.value); rc != AOM_CODEC_OK)
      return std::unexpected(encode_failed(codec::codec_call_error(rc, kModule)));
  }
  std::vector<uint8_t> blank(m.input_end, 128);
  std::fill(blank.begin(), blank.begin() + static_cast<std::ptrdiff_t>(std::min(blank.size(), m.format.u_offset)), 16);
  aom_image_t img = wrap_input(m.i444, m.width, m.height, blank.data());
  if (auto rc = aom_codec_encode(&heal->ctx, &img, 0, 1, AOM_EFLAG_FORCE_KF); rc != AOM_CODEC_OK)
    return std::unexpected(encode_failed(codec::codec_call_error(rc, kModule)));
  bool same = false;
  for (const auto& f : drain_packets(heal->ctx).frames) {
    ObuReader obus(f.data.span());
    while (const auto obu = obus.next()) {
      if (obu->type == kObuSequenceHeader)
        same = std::equal(obu->payload.begin(), obu->payload.end(), m.sequence_header.begin(), m.sequence_header.end());
    }
  }
  if (!same) return std::unexpected(heal_failed("the heal context's sequence header is not the stream's"));
  return heal;
}

// The picture the decoder shows with the region's cells taken from `frame`: what
// the heal context is given, so that outside the region there is nothing to code.
static void fill_heal_input(AomEncoder::Impl& m, std::span<const uint8_t> frame, const aom_image_t& shown,
                            const codec::HealRegion& region) {
  m.heal_input.assign(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(m.input_end));
  const size_t offsets[3] = {0, m.format.u_offset, m.format.v_offset};
  for (int p = 0; p < 3; ++p) {
    const uint32_t shift = p > 0 && !m.i444 ? 1 : 0;
    const size_t width = (size_t{m.width} + shift) >> shift, rows = (size_t{m.height} + shift) >> shift;
    const size_t cell = region.cell >> shift;
    for (size_t y = 0; y < rows; ++y) {
      uint8_t* dst = m.heal_input.data() + offsets[p] + y * m.format.stride[p];
      const uint8_t* src = shown.planes[p] + y * static_cast<size_t>(shown.stride[p]);
      const auto row = static_cast<uint32_t>(y / cell);
      for (size_t x = 0; x < width; x += cell) {
        const size_t n = std::min(cell, width - x);
        if (!region.marked(static_cast<uint32_t>(x / cell), row)) std::memcpy(dst + x, src + x, n);
      }
    }
  }
}

// The context of the whole-picture heals: lossless key frames, which libaom makes
// exact (its realtime inter frames at quantizer 0 are not).
static wyq_common::Result<std::unique_ptr<AomHealContext>> make_key_context(const AomEncoder::Impl& m) {
  auto key = std::make_unique<AomHealContext>();
  aom_codec_enc_cfg_t cfg = m.cfg;
  cfg.rc_end_usage = AOM_Q;
  cfg.rc_min_quantizer = cfg.rc_max_quantizer = 0;
  cfg.rc_dropframe_thresh = 0;
  cfg.kf_mode = AOM_KF_DISABLED;
  if (auto rc = aom_codec_enc_init_ver(&key->ctx, aom_codec_av1_cx(), &cfg, 0, AOM_ENCODER_ABI_VERSION); rc != AOM_CODEC_OK)
    return std::unexpected(encode_failed(codec::codec_call_error(rc, kModule)));
  key->initialised = true;
  for (const auto& control : encoder_controls(cfg.g_w, cfg.g_h, cfg.g_threads)) {
    if (auto rc = aom_codec_control(&key->ctx, control.id, control.value); rc != AOM_CODEC_OK)
      WLOG_WARN("Failed to call call_aom_allow_err, {}", codec::codec_call_error(rc, kModule).what());
  }
  // Lossless takes no adaptive quantisation.
  for (const AomControl control :
       {AomControl{AV1E_SET_AQ_MODE, 0}, AomControl{AOME_SET_CQ_LEVEL, 0}, AomControl{AV1E_SET_LOSSLESS, 1}}) {
    if (auto rc = aom_codec_control(&key->ctx, control.id, control.value); rc != AOM_CODEC_OK)
      return std::unexpected(encode_failed(codec::codec_call_error(rc, kModule)));
  }
  return key;
}

// The whole picture as a lossless key frame from a context of its own; the
// stream's context then takes it into every slot, as the decoder does, and its
// frames take no coding state from a slot until they have written it again: the
// stream goes on from the healed picture without a key frame of its own.
static wyq_common::Result<message::VideoFrame> heal_with_key(AomEncoder::Impl& m, std::span<const uint8_t> frame,
                                                             int64_t ms) {
  if (!m.key_heal) {
    auto made = make_key_context(m);
    if (!made) return std::unexpected(made.error());
    m.key_heal = std::move(*made);
  }
  AomHealContext& k = *m.key_heal;
  aom_image_t img = wrap_input(m.i444, m.width, m.height, frame.data());
  k.pts += 33;  // its own clock: the stream's pts may restart
  if (auto rc = aom_codec_encode(&k.ctx, &img, k.pts, 1, AOM_EFLAG_FORCE_KF); rc != AOM_CODEC_OK)
    return std::unexpected(encode_failed(codec::codec_call_error(rc, kModule)));
  message::EncodedVideoFrames frames = drain_packets(k.ctx);
  bool same = false;
  size_t keys = 0;
  for (const auto& f : frames.frames) {
    keys += f.key ? 1 : 0;
    ObuReader obus(f.data.span());
    while (const auto obu = obus.next()) {
      if (obu->type == kObuSequenceHeader)
        same = std::equal(obu->payload.begin(), obu->payload.end(), m.sequence_header.begin(), m.sequence_header.end());
    }
  }
  // Another sequence header would not carry the stream's frames after it.
  if (keys != 1 || frames.frames.size() != 1 || !same) return std::unexpected(heal_failed("no key frame of the stream's kind"));
  aom_image_t healed{};
  if (auto rc = aom_codec_control(&k.ctx, AV1_GET_NEW_FRAME_IMAGE, &healed); rc != AOM_CODEC_OK)
    return std::unexpected(encode_failed(codec::codec_call_error(rc, kModule)));
  for (int slot = 0; slot < 8; ++slot) {
    av1_ref_frame_t ref{slot, 0, healed};
    if (auto rc = aom_codec_control(&m.ctx, AV1_SET_REFERENCE, &ref); rc != AOM_CODEC_OK) {
      // Some slots may hold the heal already, and the frame is not sent: only a key
      // frame of the stream sets both sides alike again.
      m.force_key = true;
      return std::unexpected(encode_failed(codec::codec_call_error(rc, kModule)));
    }
  }
  m.healed_slots = 0xFF;
  m.note_refresh(0xFF);
  m.shown_slots = 0xFF;
  for (auto& f : frames.frames) f.pts = ms;
  message::VideoFrame vf;
  vf.set_av1s(std::move(frames));
  return vf;
}

static message::VideoFrame av1_frame(message::EncodedVideoFrames frames) {
  message::VideoFrame vf;
  vf.set_av1s(std::move(frames));
  return vf;
}

// libaom writes a slot only when a reference names it: the heal frame names every
// slot the shown picture is in, and predicts from the first only.
static aom_svc_ref_frame_config_t heal_references(unsigned shown_slots, int first) {
  aom_svc_ref_frame_config_t refs{};
  refs.reference[0] = 1;
  int named = 0;
  for (int slot = 0; slot < 8; ++slot) {
    if (!((shown_slots >> slot) & 1)) continue;
    refs.refresh[slot] = 1;
    refs.ref_idx[named++] = slot;
  }
  for (int i = named; i < 7; ++i) refs.ref_idx[i] = first;
  return refs;
}

// Exactly one shown frame over those slots, taking no coding state from any;
// anything else would not read in the stream.
static wyq_common::Result<void> check_heal_frames(const AomEncoder::Impl& m, const message::EncodedVideoFrames& frames) {
  size_t shown_frames = 0;
  for (const auto& f : frames.frames) {
    auto refreshes = read_frame_refreshes(f.data.span(), *m.sequence);
    if (!refreshes) return std::unexpected(heal_failed("unreadable frame"));
    for (const FrameRefresh& r : *refreshes) {
      if (r.key || !r.primary_ref_none || r.refresh != m.shown_slots) {
        return std::unexpected(heal_failed(fmt::format("a frame of another kind (key {}, slots {:#x} for {:#x})", r.key,
                                                       r.refresh, m.shown_slots)));
      }
      shown_frames += r.shown ? 1 : 0;
    }
  }
  if (shown_frames != 1) return std::unexpected(heal_failed("no single frame"));
  return {};
}

// The heal frame of the region, from the heal context over the shown picture in slot `first`.
static wyq_common::Result<message::EncodedVideoFrames> encode_region(AomEncoder::Impl& m, AomHealContext& h,
                                                                     std::span<const uint8_t> frame,
                                                                     const codec::HealRegion& region, int first) {
  av1_ref_frame_t shown{};
  shown.idx = first;
  if (auto rc = aom_codec_control(&m.ctx, AV1_GET_REFERENCE, &shown); rc != AOM_CODEC_OK)
    return std::unexpected(encode_failed(codec::codec_call_error(rc, kModule)));
  if ((shown.img.fmt & AOM_IMG_FMT_HIGHBITDEPTH) != 0) return std::unexpected(heal_failed("references of high bit depth"));
  fill_heal_input(m, frame, shown.img, region);
  av1_ref_frame_t ref{first, 0, shown.img};
  if (auto rc = aom_codec_control(&h.ctx, AV1_SET_REFERENCE, &ref); rc != AOM_CODEC_OK)
    return std::unexpected(encode_failed(codec::codec_call_error(rc, kModule)));
  aom_svc_ref_frame_config_t refs = heal_references(static_cast<unsigned>(m.shown_slots), first);
  if (auto rc = aom_codec_control(&h.ctx, AV1E_SET_SVC_REF_FRAME_CONFIG, &refs); rc != AOM_CODEC_OK)
    return std::unexpected(encode_failed(codec::codec_call_error(rc, kModule)));
  aom_image_t img = wrap_input(m.i444, m.width, m.height, m.heal_input.data());
  h.pts += 33;  // its own clock: the stream's pts may restart
  if (auto rc = aom_codec_encode(&h.ctx, &img, h.pts, 1, AOM_EFLAG_ERROR_RESILIENT); rc != AOM_CODEC_OK)
    return std::unexpected(encode_failed(codec::codec_call_error(rc, kModule)));
  message::EncodedVideoFrames frames = drain_packets(h.ctx);
  if (auto ok = check_heal_frames(m, frames); !ok) return std::unexpected(ok.error());
  return frames;
}

wyq_common::Result<message::VideoFrame> AomEncoder::encode_heal(std::span<const uint8_t> frame, int64_t ms,
                                                                const codec::HealRegion& region) {
  auto& m = *impl_;
  if (frame.size() < m.input_end) return std::unexpected(encode_failed(wyq_common::Error("len not enough")));
  if (region.cell == 0 || region.cell % 16 != 0 || region.empty()) return wyq_common::make_error("nothing to heal");
  // A stream that cannot be followed, or whose shown picture is in no slot: no heal now.
  if (m.force_key || !m.stream_readable || !m.sequence || m.shown_slots == 0) return wyq_common::make_error("no valid frame");
  // Most of the picture: a lossless key frame, exact, at about what the region costs.
  if (region.most()) return heal_with_key(m, frame, ms);
  if (!m.heal) {
    auto made = make_heal_context(m);
    if (!made) {
      m.stream_readable = false;  // it would fail the same way each time
      return std::unexpected(made.error());
    }
    m.heal = std::move(*made);
  }
  AomHealContext& h = *m.heal;
  message::EncodedVideoFrames out;
  // Once the stream's own frame is made it goes out, heal or not: the decoder must
  // have every frame of the stream.
  auto fail = [&](wyq_common::Error error) -> wyq_common::Result<message::VideoFrame> {
    if (out.frames.empty()) return std::unexpected(std::move(error));
    WLOG_ERROR("{}", error.what());
    return av1_frame(std::move(out));
  };
  // A key frame's picture is in every slot, one buffer: the heal frame, which can
  // name seven, could not write them all. The picture goes once more through the
  // stream first (about nothing to code), into a slot or two of its own.
  if (std::popcount(static_cast<unsigned>(m.shown_slots)) > 7) {
    auto again = encode_to_message(frame, ms);
    if (!again) return again;
    out = std::move(again->mut_av1s());
    if (std::popcount(static_cast<unsigned>(m.shown_slots)) > 7) return fail(heal_failed("no slot of its own"));
  }
  // The heal frame writes the slots the shown picture is in, predicting from the
  // first: the stream's slot then takes the healed picture, for all of them.
  const int first = std::countr_zero(static_cast<unsigned>(m.shown_slots));
  auto frames = encode_region(m, h, frame, region, first);
  if (!frames) return fail(std::move(frames.error()));
  aom_image_t healed{};
  if (auto rc = aom_codec_control(&h.ctx, AV1_GET_NEW_FRAME_IMAGE, &healed); rc != AOM_CODEC_OK)
    return fail(encode_failed(codec::codec_call_error(rc, kModule)));
  // The stream's slots now hold what the decoder's will: the healed picture (one
  // buffer, as the heal frame writes them all with one).
  av1_ref_frame_t mine{first, 0, healed};
  if (auto rc = aom_codec_control(&m.ctx, AV1_SET_REFERENCE, &mine); rc != AOM_CODEC_OK) {
    if (out.frames.empty()) return fail(encode_failed(codec::codec_call_error(rc, kModule)));
    // The stream's own frame of the picture goes out alone.
    WLOG_ERROR("heal: {}", codec::codec_call_error(rc, kModule).what());
    return av1_frame(std::move(out));
  }
  m.healed_slots |= m.shown_slots;
  m.note_refresh(m.shown_slots);
  for (auto& f : frames->frames) {
    f.pts = ms;
    out.frames.push_back(std::move(f));
  }
  return av1_frame(std::move(out));
}

std::optional<DecodedPlanes> AomEncoder::shown_picture() const {
  auto& m = *impl_;
  if (m.shown_slots == 0) return std::nullopt;
  av1_ref_frame_t shown{};
  shown.idx = std::countr_zero(static_cast<unsigned>(m.shown_slots));
  if (aom_codec_control(&m.ctx, AV1_GET_REFERENCE, &shown) != AOM_CODEC_OK) return std::nullopt;
  if ((shown.img.fmt & AOM_IMG_FMT_HIGHBITDEPTH) != 0) return std::nullopt;
  DecodedPlanes out;
  out.i444 = m.i444;
  for (int p = 0; p < 3; ++p) {
    const uint32_t shift = p > 0 && !m.i444 ? 1 : 0;
    const size_t width = (size_t{m.width} + shift) >> shift, rows = (size_t{m.height} + shift) >> shift;
    const auto stride = static_cast<size_t>(shown.img.stride[p]);
    out.planes[p] = PlaneView{{shown.img.planes[p], stride * (rows - 1) + width}, stride, width, rows};
  }
  return out;
}

codec::EncodeInputFormat AomEncoder::input_format() const { return impl_->format; }

wyq_common::Result<void> AomEncoder::set_quality(float quality) {
  auto cfg = impl_->cfg;
  const auto rate = codec::quality_transform(quality, cfg.g_w, cfg.g_h, codec::kAomQuantizerBounds);
  cfg.rc_min_quantizer = rate.min_quantizer;
  cfg.rc_max_quantizer = rate.max_quantizer;
  cfg.rc_target_bitrate = rate.target_bitrate;
  if (auto rc = aom_codec_enc_config_set(&impl_->ctx, &cfg); rc != AOM_CODEC_OK)
    return std::unexpected(codec::codec_call_error(rc, kModule));
  impl_->cfg = cfg;
  return {};
}

uint32_t AomEncoder::bitrate() const { return impl_->cfg.rc_target_bitrate; }

AomEncoder::Settings AomEncoder::settings() const {
  const auto& cfg = impl_->cfg;
  return Settings{cfg.rc_min_quantizer, cfg.rc_max_quantizer, cfg.rc_target_bitrate, cfg.g_profile, cfg.g_threads,
                  cfg.g_w, cfg.g_h};
}

std::string av1_test_verdict(const Av1SpeedTimes& t) { return t.key_ms < 90.0 && t.non_key_ms < 30.0 ? "Y" : "N"; }

std::optional<Av1SpeedTimes> measure_av1_speed(const Av1TestClock& clock) {
  using Clock = std::chrono::steady_clock;
  const Av1TestClock now = clock ? clock : Av1TestClock([] { return Clock::now(); });
  constexpr uint32_t kW = 1920, kH = 1080;
  // A session that starts meanwhile goes first; only the encode calls are timed.
  constexpr auto kTurnCap = std::chrono::seconds(2);
  (void)codec::wait_for_speed_test_turn(kTurnCap);
  auto encoder = AomEncoder::create(codec::AomEncoderConfig{kW, kH, 1.0f, std::nullopt}, false);
  if (!encoder) return std::nullopt;
  const auto fmt = (*encoder)->input_format();
  auto layout = codec::input_layout(fmt);
  if (!layout) return std::nullopt;
  std::vector<uint8_t> bgra(size_t{kW} * kH * 4);
  std::vector<uint8_t> yuv(layout->end);
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> noise(0, 254);

  const auto start = now();
  Clock::duration key{}, sum{};
  for (int i = 0; i < 10; ++i) {
    std::fill(bgra.begin(), bgra.end(), 0);
    for (uint32_t y = 50 * i; y < std::min<uint32_t>(50 * i + 300, kH); ++y) {
      for (uint32_t x = 50 * i; x < std::min<uint32_t>(50 * i + 300, kW); ++x) {
        const double v = i / 10.0 * 255.0 + noise(random) / 255.0 * 50.0;
        const auto b = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
        uint8_t* p = bgra.data() + (size_t{y} * kW + x) * 4;
        p[0] = p[1] = p[2] = b;
        p[3] = 255;
      }
    }
    if (libyuv::ARGBToI420(bgra.data(), kW * 4, yuv.data(), static_cast<int>(fmt.stride[0]),
                           yuv.data() + fmt.u_offset, static_cast<int>(fmt.stride[1]), yuv.data() + fmt.v_offset,
                           static_cast<int>(fmt.stride[2]), kW, kH) != 0)
      return std::nullopt;
    (void)codec::wait_for_speed_test_turn(kTurnCap);
    const auto frame_start = now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(frame_start - start).count();
    auto encoded = (*encoder)->encode_to_message(yuv, ms);
    const auto took = now() - frame_start;
    if (!encoded) WLOG_DEBUG("av1 encode failed");
    if (i == 0) {
      if (!encoded) return std::nullopt;
      key = took;
    } else {
      sum += took;
    }
  }
  const auto non_key = sum / 9;
  WLOG_INFO("av1 time: key: {}, non-key: {}, consume: {}", text::short_duration(key), text::short_duration(non_key),
            text::short_duration(now() - start));
  using Ms = std::chrono::duration<double, std::milli>;
  return Av1SpeedTimes{Ms(key).count(), Ms(non_key).count()};
}

bool run_av1_test_with(const std::function<std::optional<Av1SpeedTimes>()>& measure) {
  codec::set_av1_test_state(codec::Av1TestState::Running);
  const auto times = measure();
  const bool passed = times && av1_test_verdict(*times) == "Y";
  // Set before the store: a failure that cannot be stored still keeps AV1 off here.
  codec::set_av1_test_state(passed ? codec::Av1TestState::Passed : codec::Av1TestState::Failed);
  if (auto stored = wyq_common::config::Config::set_option("av1-test", passed ? "Y" : "N"); !stored)
    WLOG_WARN("failed to store the av1 test result: {}", stored.error().what());
  // Peers that joined while the test ran were given a format without AV1.
  codec::Encoder::update(codec::EncodingUpdate::check());
  return passed;
}

}  // namespace kestrel::common::aom

namespace kestrel::common::codec {
bool run_av1_test() {
  return aom::run_av1_test_with([] { return aom::measure_av1_speed(); });
}
}  // namespace kestrel::common::codec
