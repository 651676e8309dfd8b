#pragma once

// Codec kinds and the negotiation between the peers that watch one screen: the
// peers' decoding abilities, the one format all of them can decode, and what this
// side can encode.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "message.wyq.h"

namespace kestrel::common::codec {

enum class CodecFormat : uint8_t { VP8 = 0, VP9 = 1, AV1 = 2, H264 = 3, H265 = 4, Unknown = 5 };
std::string_view codec_format_name(CodecFormat format);

// A change of the peers' abilities reported to the negotiation.
struct EncodingUpdate {
  enum class Kind : uint8_t { Update = 0, Remove = 1, NewOnlyVP9 = 2, Check = 3 };
  Kind kind = Kind::Check;
  int32_t conn_id = 0;
  message::SupportedDecoding decoding;  // Update only

  static EncodingUpdate update(int32_t conn_id, message::SupportedDecoding decoding);
  static EncodingUpdate remove(int32_t conn_id);
  static EncodingUpdate new_only_vp9(int32_t conn_id);
  static EncodingUpdate check();
  // "Update(7, …)", "Remove(7)", "NewOnlyVP9(7)", "Check".
  std::string debug_text() const;
};

class Encoder {
 public:
  // Applies the change and recomputes the current encode format.
  static void update(const EncodingUpdate& update);
};

// What this side encodes: VP8, VP9 (always, no flag) and AV1; 4:4:4 for VP9 and AV1.
message::SupportedEncoding supported_encoding();

// What the controlling side can decode, with the preferences stored for `peer_id`
// ("codec-preference", "i444"); the formats in `excluded` are not claimed.
message::SupportedDecoding supported_decodings(const std::optional<std::string>& peer_id,
                                               const std::vector<CodecFormat>& excluded);

// The process-wide format the video services encode with.
CodecFormat current_encode_format();
void set_current_encode_format(CodecFormat format);

// The peers' recorded abilities (copies), for tests and the encoder set-up.
std::optional<message::SupportedDecoding> peer_decoding(int32_t conn_id);
size_t peer_count();

// The machine's physical memory in bytes; tests replace it.
void set_total_memory_probe(std::function<uint64_t()> probe);

}  // namespace kestrel::common::codec
