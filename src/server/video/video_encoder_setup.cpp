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

using MadeEncoder = wyq_common::Result<std::unique_ptr<codec::Encoder>>;

// At most one encoder made ahead, known by its settings' text and chroma.
struct PreparedSlot {
  std::mutex mu;
  std::string key;
  std::future<MadeEncoder> encoder;
  bool unasked = false;  // made before any login asked: dropped when its reason ends
};
PreparedSlot& prepared_slot() {
  static auto* v = new PreparedSlot;
  return *v;
}

std::string prepared_key(const codec::EncoderConfig& config, bool i444) {
  return codec::encoder_config_debug_text(config) + (i444 ? " i444" : "");
}

// The encoder made ahead for exactly these settings, waited for if still in the making.
std::optional<MadeEncoder> take_prepared(const codec::EncoderConfig& config, bool i444) {
  std::future<MadeEncoder> encoder;
  {
    auto& slot = prepared_slot();
    std::lock_guard lock(slot.mu);
    if (!slot.encoder.valid()) return std::nullopt;
    const bool same = slot.key == prepared_key(config, i444);
    encoder = std::move(slot.encoder);
    slot.key.clear();
    slot.unasked = false;
    if (!same) return std::nullopt;
  }
  WLOG_DEBUG("Taking the encoder made ahead");
  return encoder.get();
}

void prepare(uint32_t width, uint32_t height, bool unasked) {
  const QosView qos = default_qos_link().read("");
  // A recording asks for key frames at intervals and a recorder: its run makes its own.
  if (qos.any_recording || wyq_common::config::Config::get_option("allow-auto-record-incoming") == "Y") return;
  const auto config = encoder_config_for(width, height, qos.ratio, std::nullopt);
  const bool i444 = codec::peer_decodings_snapshot(config);
  std::packaged_task<MadeEncoder()> make([config, i444, unasked] {
    auto made = codec::create_encoder(config, i444);
    // Made with time to spare: the first encode's own set-up too.
    if (made && unasked) (*made)->warm_up();
    return made;
  });
  std::future<MadeEncoder> replaced;
  {
    auto& slot = prepared_slot();
    std::lock_guard lock(slot.mu);
    auto key = prepared_key(config, i444);
    // Made ahead already with these settings (the login answer asks twice).
    if (slot.encoder.valid() && slot.key == key) {
      if (!unasked) slot.unasked = false;
      return;
    }
    slot.key = std::move(key);
    replaced = std::exchange(slot.encoder, make.get_future());
    slot.unasked = unasked;
  }
  if (unasked) {
    make();
  } else {
    std::thread(std::move(make)).detach();
  }
}

}  // namespace

void prepare_encoder(uint32_t width, uint32_t height) { prepare(width, height, false); }

void prepare_encoder_ahead_of_login() {
  if (!IS_X11()) return;
  auto displays = kestrel::common::enumerate_x11_displays();
  if (!displays || displays->empty()) return;
  const size_t primary = kestrel::common::primary_index(*displays);
  const auto* x11 =
      primary < displays->size() ? std::get_if<kestrel::common::X11Display>(&(*displays)[primary]) : nullptr;
  if (x11 && x11->width > 0 && x11->height > 0) prepare(x11->width, x11->height, true);
}

void drop_unasked_encoder() {
  std::future<MadeEncoder> dropped;
  auto& slot = prepared_slot();
  std::lock_guard lock(slot.mu);
  if (!slot.unasked) return;
  dropped = std::move(slot.encoder);
  slot.key.clear();
  slot.unasked = false;
}

wyq_common::Result<EncoderSetup> setup_encoder_and_recorder(uint32_t width, uint32_t height, bool record,
                                                            bool auto_record, float quality, bool camera,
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
    setup.recorder = std::make_shared<kestrel::common::record::SharedRecorder>();
    setup.recorder->recorder = std::make_unique<kestrel::common::record::Recorder>(std::move(ctx));
  }

  setup.i444 = codec::peer_decodings_snapshot(setup.config);
  WLOG_INFO("new encoder: {}, i444: {}", codec::encoder_config_debug_text(setup.config), setup.i444);
  auto prepared = take_prepared(setup.config, setup.i444);
  auto encoder = prepared ? std::move(*prepared) : codec::create_encoder(setup.config, setup.i444);
  if (!encoder) return std::unexpected(std::move(encoder.error()));
  setup.encoder = std::move(*encoder);
  return setup;
}

}  // namespace server::video_service
