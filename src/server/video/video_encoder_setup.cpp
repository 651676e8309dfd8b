#include <memory>
#include <thread>
#include <utility>

#include "common/api/api_request.h"
#include "common/identity/app.h"
#include "common/servers/servers.h"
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

wyq_common::Result<EncoderSetup> setup_encoder_and_recorder(uint32_t width, uint32_t height, bool record,
                                                            bool auto_record, float quality, bool camera,
                                                            size_t display) {
  EncoderSetup setup;
  std::optional<size_t> keyframe_interval;
  if (record || auto_record) keyframe_interval = kRecordKeyframeInterval;
  switch (codec::fallback_format()) {
    case codec::CodecFormat::VP8:
      setup.config = codec::VpxEncoderConfig{width, height, quality, codec::VpxCodec::VP8, keyframe_interval};
      break;
    case codec::CodecFormat::AV1:
      setup.config = codec::AomEncoderConfig{width, height, quality, keyframe_interval};
      break;
    default:  // no encoder for H264/H265 here
      setup.config = codec::VpxEncoderConfig{width, height, quality, codec::VpxCodec::VP9, keyframe_interval};
      break;
  }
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
  auto encoder = codec::create_encoder(setup.config, setup.i444);
  if (!encoder) return std::unexpected(std::move(encoder.error()));
  setup.encoder = std::move(*encoder);
  return setup;
}

}  // namespace server::video_service
