#include "kestrel/common/codec.h"

namespace kestrel::common::codec {

void Encoder::update(const EncodingUpdate&) {}
EncodingUpdate EncodingUpdate::update(int32_t id, message::SupportedDecoding d) {
  return EncodingUpdate{Kind::Update, id, std::move(d)};
}
EncodingUpdate EncodingUpdate::remove(int32_t id) { return EncodingUpdate{Kind::Remove, id, {}}; }
EncodingUpdate EncodingUpdate::new_only_vp9(int32_t id) { return EncodingUpdate{Kind::NewOnlyVP9, id, {}}; }
EncodingUpdate EncodingUpdate::check() { return EncodingUpdate{}; }
std::string EncodingUpdate::debug_text() const { return "Check"; }
message::SupportedEncoding supported_encoding() {
  message::SupportedEncoding e;
  e.vp8 = true;
  e.av1 = true;
  e.i444.mut().vp9 = true;
  e.i444.mut().av1 = true;
  return e;
}
CodecFormat current_encode_format() { return CodecFormat::VP9; }
void set_current_encode_format(CodecFormat) {}
std::optional<message::SupportedDecoding> peer_decoding(int32_t) { return std::nullopt; }
size_t peer_count() { return 0; }
void set_total_memory_probe(std::function<uint64_t()>) {}
std::string_view codec_format_name(CodecFormat) { return "VP9"; }

}  // namespace kestrel::common::codec
