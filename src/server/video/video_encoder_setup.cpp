#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include "common/api/api_request.h"
#include "common/identity/app.h"
#include "common/servers/servers.h"
#include "kestrel/capture/display.h"
#include "server/core/process_flags.h"
#include "server/video/video_loop.h"
#include "server/video/video_service.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyqs_http/record_upload.h"

namespace server::video_service {

namespace {
constexpr std::string_view kLogTarget = "libtarnovel::server::video_service";
// Key frames this often let a recording be cut into playable files.
constexpr size_t kRecordKeyframeInterval = 240;

// The recorder's notices drive an upload thread of its own; it ends when the
// recorder closes the queue. The public service takes no recordings.
void start_record_upload(kestrel::common::record::RecorderContext& ctx) {
  using wyq_common::config::Config;
  std::string api =
      common::get_api_server(Config::get_option("api-server"), Config::get_option("custom-rendezvous-server"));
  if (api.empty() || common::is_public_api_host(api)) return;
  ctx.notices = std::make_shared<kestrel::common::record::RecordNoticeQueue>();
  std::thread(wyqs_http::record_upload::run, ctx.notices, std::move(api)).detach();
}

}  // namespace

namespace codec = kestrel::common::codec;

namespace {

codec::EncoderConfig encoder_config_for(uint32_t width, uint32_t height, float quality,
                                        std::optional<size_t> keyframe_interval) {
  switch (codec::fallback_format()) {
    case codec::CodecFormat::VP8:
      return codec::VpxEncoderConfig{width, height, quality, codec::VpxCodec::VP8, keyframe_interval};
    case codec::CodecFormat::AV1: return codec::AomEncoderConfig{width, height, quality, keyframe_interval};
    default:  // no encoder for H264/H265 here
      return codec::VpxEncoderConfig{width, height, quality, codec::VpxCodec::VP9, keyframe_interval};
  }
}

// A parked encoder waits this long for the next run of its settings.
constexpr auto kParkedLinger = std::chrono::seconds(5);

// Drops an encoder on a thread of its own: a VP9 encoder's end (its threads, tens
// of MB) takes 10-20 ms, which a login answer or the next run would wait out.
void drop_off_path(std::future<MadeEncoder> encoder) {
  if (encoder.valid()) std::thread([dropped = std::move(encoder)] {}).detach();
}
void drop_off_path(std::unique_ptr<codec::Encoder> encoder) {
  if (encoder) std::thread([dropped = std::move(encoder)] {}).detach();
}

// Empties the slot (its lock held) and hands over what it held.
std::future<MadeEncoder> empty_locked(PreparedEncoder& slot) {
  slot.key.clear();
  slot.origin = PreparedEncoder::Origin::Login;
  return std::move(slot.encoder);
}

std::string prepared_key(const codec::EncoderConfig& config, bool i444) {
  return codec::encoder_config_debug_text(config) + (i444 ? " i444" : "");
}

// The encoder made ahead for exactly these settings, waited for if still in the making.
std::optional<MadeEncoder> take_prepared(PreparedEncoder& slot, const codec::EncoderConfig& config, bool i444) {
  std::future<MadeEncoder> encoder;
  bool same = false;
  {
    std::lock_guard lock(slot.mu);
    if (!slot.encoder.valid()) return std::nullopt;
    same = slot.key == prepared_key(config, i444);
    if (same && slot.awaited) slot.awaited->store(true);
    encoder = empty_locked(slot);
  }
  if (!same) {
    drop_off_path(std::move(encoder));
    return std::nullopt;
  }
  WLOG_DEBUG("Taking the encoder made ahead");
  return encoder.get();
}

void prepare(VideoServices& services, uint32_t width, uint32_t height, bool unasked) {
  const QosView qos = services.qos.read("");
  // A recording asks for key frames at intervals and a recorder: its run makes its own.
  if (qos.any_recording || wyq_common::config::Config::get_option("allow-auto-record-incoming") == "Y") return;
  const auto config = encoder_config_for(width, height, qos.ratio, std::nullopt);
  const bool i444 = codec::peer_decodings_snapshot(config);
  auto awaited = std::make_shared<std::atomic<bool>>(false);
  std::packaged_task<MadeEncoder()> make([config, i444, unasked, awaited] {
    auto made = codec::create_encoder(config, i444);
    // Made with time to spare, the first encode's own set-up too; not while a
    // run waits for it, to which the warm-up would cost more than it saves.
    if (made && unasked && !awaited->load()) (*made)->warm_up();
    return made;
  });
  std::future<MadeEncoder> replaced;
  {
    auto& slot = services.prepared_encoder;
    std::lock_guard lock(slot.mu);
    auto key = prepared_key(config, i444);
    // Made ahead or kept already with these settings (the login answer asks twice).
    if (slot.encoder.valid() && slot.key == key) {
      if (!unasked) slot.origin = PreparedEncoder::Origin::Login;
      return;
    }
    slot.key = std::move(key);
    replaced = std::exchange(slot.encoder, make.get_future());
    slot.origin = unasked ? PreparedEncoder::Origin::Start : PreparedEncoder::Origin::Login;
    slot.awaited = awaited;
  }
  if (unasked) {
    make();
    drop_off_path(std::move(replaced));
  } else {
    std::thread([make = std::move(make), replaced = std::move(replaced)]() mutable { make(); }).detach();
  }
}

}  // namespace

void prepare_encoder(VideoServices& services, uint32_t width, uint32_t height) {
  prepare(services, width, height, false);
}

void prepare_encoder_ahead_of_login(VideoServices& services) {
  if (!IS_X11()) return;
  const auto displays = kestrel::common::enumerate_x11_displays();
  const auto* x11 = displays ? kestrel::common::primary_x11_display(*displays) : nullptr;
  if (x11 && x11->width > 0 && x11->height > 0) prepare(services, x11->width, x11->height, true);
}

void drop_unasked_encoder(VideoServices& services) {
  std::future<MadeEncoder> dropped;
  auto& slot = services.prepared_encoder;
  std::lock_guard lock(slot.mu);
  if (slot.origin == PreparedEncoder::Origin::Start) dropped = empty_locked(slot);
}

void park_encoder(const VideoServicesPtr& services, EncoderSetup setup) {
  if (!setup.encoder) return;
  const auto* vpx = std::get_if<codec::VpxEncoderConfig>(&setup.config);
  const auto* aom = std::get_if<codec::AomEncoderConfig>(&setup.config);
  const auto interval = vpx ? vpx->keyframe_interval : aom->keyframe_interval;
  const float quality = vpx ? vpx->quality : aom->quality;
  // Back at the quality it was made for: the key says so.
  if (setup.recorder || interval || codec::encoder_config_format(setup.config) != codec::fallback_format() ||
      !setup.encoder->set_quality(quality) || !setup.encoder->restart_stream()) {
    drop_off_path(std::move(setup.encoder));
    return;
  }
  std::promise<MadeEncoder> kept;
  kept.set_value(std::move(setup.encoder));
  std::future<MadeEncoder> replaced;
  uint64_t generation = 0;
  {
    auto& slot = services->prepared_encoder;
    std::lock_guard lock(slot.mu);
    auto key = prepared_key(setup.config, setup.i444);
    // An encoder of other settings made for a login stays; one of the same
    // settings still in the making gives way to this one, which is ready.
    if (slot.encoder.valid() && slot.key != key && slot.origin != PreparedEncoder::Origin::Parked) {
      replaced = kept.get_future();
    } else {
      replaced = std::exchange(slot.encoder, kept.get_future());
      slot.key = std::move(key);
      slot.origin = PreparedEncoder::Origin::Parked;
      slot.awaited.reset();
      generation = ++slot.generation;
    }
  }
  drop_off_path(std::move(replaced));
  if (generation == 0) return;
  // A server gone meanwhile took its parked encoder with it.
  std::thread([weak = std::weak_ptr<VideoServices>(services), generation] {
    std::this_thread::sleep_for(kParkedLinger);
    const auto held = weak.lock();
    if (!held) return;
    std::future<MadeEncoder> dropped;
    auto& slot = held->prepared_encoder;
    std::lock_guard lock(slot.mu);
    if (slot.origin == PreparedEncoder::Origin::Parked && slot.generation == generation) dropped = empty_locked(slot);
  }).detach();
}

wyq_common::Result<EncoderSetup> setup_encoder_and_recorder(VideoServices& services, uint32_t width, uint32_t height,
                                                            bool record, bool auto_record, float quality, bool camera,
                                                            size_t display) {
  EncoderSetup setup;
  std::optional<size_t> keyframe_interval;
  if (record || auto_record) keyframe_interval = kRecordKeyframeInterval;
  setup.config = encoder_config_for(width, height, quality, keyframe_interval);
  codec::update_fallback_format(setup.config);
  setup.format = codec::fallback_format();

  if (auto_record) {
    kestrel::common::record::RecorderContext ctx;
    ctx.server = true;
    ctx.id = wyq_common::config::Config::get_id();
    ctx.dir = common::video_save_directory();
    ctx.display = display;
    ctx.camera = camera;
    start_record_upload(ctx);
    setup.recorder = std::make_shared<kestrel::common::record::SharedRecorder>(
        std::make_unique<kestrel::common::record::Recorder>(std::move(ctx)));
  }

  setup.i444 = codec::peer_decodings_snapshot(setup.config);
  WLOG_INFO("new encoder: {}, i444: {}", codec::encoder_config_debug_text(setup.config), setup.i444);
  auto prepared = take_prepared(services.prepared_encoder, setup.config, setup.i444);
  auto encoder = prepared ? std::move(*prepared) : codec::create_encoder(setup.config, setup.i444);
  if (!encoder) return std::unexpected(std::move(encoder.error()));
  setup.encoder = std::move(*encoder);
  return setup;
}

}  // namespace server::video_service
