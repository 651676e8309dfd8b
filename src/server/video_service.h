#pragma once

// The video service's encoder set-up: the codec chosen by the negotiation, the
// recorder when incoming sessions are recorded, and 4:4:4 when every peer wants it.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "kestrel/common/codec.h"
#include "kestrel/common/record.h"
#include "wyq_common/error.h"

namespace server::video_service {

struct EncoderSetup {
  kestrel::common::codec::EncoderConfig config;
  std::unique_ptr<kestrel::common::codec::Encoder> encoder;
  bool i444 = false;
  kestrel::common::codec::CodecFormat format = kestrel::common::codec::CodecFormat::VP9;
  std::shared_ptr<kestrel::common::record::SharedRecorder> recorder;  // empty: not recording
};

// `record`: a peer records this video; `auto_record`: "allow-auto-record-incoming".
wyq_common::Result<EncoderSetup> setup_encoder_and_recorder(uint32_t width, uint32_t height, bool record,
                                                            bool auto_record, float quality, bool camera,
                                                            size_t display);

}  // namespace server::video_service
