#pragma once

// Cuts a byte stream into length-prefixed frames and writes frames onto one.
// A frame is a little-endian header of 1 to 4 bytes, whose two lowest bits give
// the header size minus one and whose remaining bits give the payload length,
// followed directly by the payload. Raw mode carries bare bytes without headers.
// The codec never touches a socket: the caller owns and fills the buffers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "wyq_common/error.h"

namespace wyq_common::bytes_codec {

using Bytes = std::vector<uint8_t>;

// Largest payload a header can announce: 30 bits of length.
inline constexpr size_t kMaxFrameLength = (size_t{1} << 30) - 1;
// Room reserved at once for an announced payload; the rest grows as data arrives.
inline constexpr size_t kMaxReserve = 256 * 1024;

using wyq_common::IoError;
using wyq_common::IoErrorKind;

// A frame header in wire order; `size` of the bytes are used.
struct Header {
  std::array<uint8_t, 4> bytes{};
  size_t size = 0;
};

// The shortest header for a payload of `length` bytes, or "Overflow" (invalid-input)
// when the length does not fit in 30 bits.
std::expected<Header, IoError> encode_header(size_t length);

class BytesCodec {
 public:
  struct Head {
    bool operator==(const Head&) const = default;
  };
  // The header is consumed; `length` payload bytes are awaited.
  struct Payload {
    size_t length = 0;
    bool operator==(const Payload&) const = default;
  };
  using DecodeState = std::variant<Head, Payload>;

  BytesCodec() = default;

  // Raw mode is permanent: there is no way back to framed mode.
  void set_raw() { raw_ = true; }
  bool raw() const { return raw_; }

  size_t max_packet_length() const { return max_packet_length_; }
  void set_max_packet_length(size_t length) { max_packet_length_ = length; }

  const DecodeState& state() const { return state_; }

  // Appends the frame of `payload` to `dst`. On "Overflow" `dst` is left as it was.
  std::expected<void, IoError> encode(Bytes payload, Bytes& dst);

  // Takes one whole frame off the front of `src`; nullopt when more bytes are needed.
  // "Too big packet" (invalid-data) leaves the codec and `src` as they were.
  std::expected<std::optional<Bytes>, IoError> decode(Bytes& src);

  // As decode, reading `src` from `pos` on and advancing `pos` past what it took,
  // so a reader holding many small frames does not shift its buffer per frame.
  std::expected<std::optional<Bytes>, IoError> decode_at(std::span<const uint8_t> src, size_t& pos);

 private:
  DecodeState state_ = Head{};
  size_t max_packet_length_ = std::numeric_limits<size_t>::max();
  bool raw_ = false;
};

}  // namespace wyq_common::bytes_codec
