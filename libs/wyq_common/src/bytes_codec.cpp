#include "wyq_common/bytes_codec.h"

#include <algorithm>
#include <utility>

namespace wyq_common::bytes_codec {

namespace {

// Takes the first `n` bytes off `src`. When the frame is the whole buffer it is
// moved out, which is the common case of one frame per read.
Bytes split_front(Bytes& src, size_t n) {
  if (n == src.size()) {
    Bytes out = std::move(src);
    src.clear();
    return out;
  }
  Bytes out(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(n));
  src.erase(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

}  // namespace

std::expected<Header, IoError> encode_header(size_t length) {
  if (length > kMaxFrameLength) {
    return std::unexpected(IoError{IoErrorKind::InvalidInput, "Overflow"});
  }
  Header h;
  if (length <= 0x3F) {
    h.size = 1;
  } else if (length <= 0x3FFF) {
    h.size = 2;
  } else if (length <= 0x3FFFFF) {
    h.size = 3;
  } else {
    h.size = 4;
  }
  const uint32_t v = static_cast<uint32_t>(length) << 2 | static_cast<uint32_t>(h.size - 1);
  for (size_t i = 0; i < h.size; ++i) h.bytes[i] = static_cast<uint8_t>(v >> (8 * i));
  return h;
}

std::expected<void, IoError> BytesCodec::encode(Bytes payload, Bytes& dst) {
  if (raw_) {
    dst.insert(dst.end(), payload.begin(), payload.end());
    return {};
  }
  auto header = encode_header(payload.size());
  if (!header) return std::unexpected(std::move(header.error()));
  dst.reserve(dst.size() + header->size + payload.size());
  dst.insert(dst.end(), header->bytes.begin(),
             header->bytes.begin() + static_cast<std::ptrdiff_t>(header->size));
  dst.insert(dst.end(), payload.begin(), payload.end());
  return {};
}

std::expected<std::optional<Bytes>, IoError> BytesCodec::decode(Bytes& src) {
  if (raw_) {
    if (src.empty()) return std::nullopt;
    return split_front(src, src.size());
  }
  if (std::holds_alternative<Head>(state_)) {
    if (src.empty()) return std::nullopt;
    const size_t head_len = static_cast<size_t>(src[0] & 0x3) + 1;
    if (src.size() < head_len) return std::nullopt;
    uint32_t v = 0;
    for (size_t i = 0; i < head_len; ++i) v |= static_cast<uint32_t>(src[i]) << (8 * i);
    const size_t length = v >> 2;
    if (length > max_packet_length_) {
      return std::unexpected(IoError{IoErrorKind::InvalidData, "Too big packet"});
    }
    src.erase(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(head_len));
    // A large announced frame reserves only a bounded slice now; the buffer grows
    // by its own policy as the payload actually arrives.
    const size_t missing = length > src.size() ? length - src.size() : 0;
    const size_t reserve = std::min(missing, kMaxReserve);
    if (src.capacity() - src.size() < reserve) src.reserve(src.size() + reserve);
    state_ = Payload{length};
  }
  const size_t length = std::get<Payload>(state_).length;
  if (src.size() < length) return std::nullopt;
  state_ = Head{};
  return split_front(src, length);
}

std::expected<std::optional<Bytes>, IoError> BytesCodec::decode_at(std::span<const uint8_t> src, size_t& pos) {
  const size_t avail = src.size() - pos;
  const uint8_t* p = src.data() + pos;
  if (raw_) {
    if (avail == 0) return std::nullopt;
    pos = src.size();
    return Bytes(p, p + avail);
  }
  size_t used = 0;
  if (std::holds_alternative<Head>(state_)) {
    if (avail == 0) return std::nullopt;
    const size_t head_len = static_cast<size_t>(p[0] & 0x3) + 1;
    if (avail < head_len) return std::nullopt;
    uint32_t v = 0;
    for (size_t i = 0; i < head_len; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    const size_t length = v >> 2;
    if (length > max_packet_length_) {
      return std::unexpected(IoError{IoErrorKind::InvalidData, "Too big packet"});
    }
    used = head_len;
    pos += head_len;
    state_ = Payload{length};
  }
  const size_t length = std::get<Payload>(state_).length;
  if (avail - used < length) return std::nullopt;
  state_ = Head{};
  pos += length;
  return Bytes(p + used, p + used + length);
}

}  // namespace wyq_common::bytes_codec
