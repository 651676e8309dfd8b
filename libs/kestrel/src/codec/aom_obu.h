#pragma once

// What the encoder needs to know of its own AV1 stream, read off its temporal
// units: the sequence header and, for every frame, which reference slots it
// refreshes. Also the bit and size readers the decoder checks announced sizes with.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kestrel::common::aom {

class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> data) : data_(data) {}
  // False once a read ran past the end.
  bool ok() const { return ok_; }
  uint32_t bits(int n);
  void uvlc();
  void fail() { ok_ = false; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

std::optional<uint64_t> read_leb128(std::span<const uint8_t> data, size_t& pos);

// One OBU of a temporal unit: its type and payload.
struct Obu {
  uint8_t type = 0;
  std::span<const uint8_t> payload;
};
inline constexpr uint8_t kObuSequenceHeader = 1;
inline constexpr uint8_t kObuFrameHeader = 3;
inline constexpr uint8_t kObuFrame = 6;
// The OBUs of a temporal unit in turn, up to the first whose framing is broken
// (libaom stops there too); it allocates nothing.
class ObuReader {
 public:
  explicit ObuReader(std::span<const uint8_t> temporal_unit) : tu_(temporal_unit) {}
  std::optional<Obu> next();

 private:
  std::span<const uint8_t> tu_;
  size_t pos_ = 0;
};

// The fields of a sequence header the frame headers are read with.
struct SequenceInfo {
  uint32_t max_width = 0, max_height = 0;
  bool reduced_still_picture = false;
  bool decoder_model = false;
  bool equal_picture_interval = false;
  bool frame_ids = false;
  int frame_id_bits = 0;
  int screen_content_tools = 2;  // 2: chosen per frame
  int integer_mv = 2;            // 2: chosen per frame
  int order_hint_bits = 0;
};
std::optional<SequenceInfo> parse_sequence_header(std::span<const uint8_t> payload);

// What one frame header tells of the reference slots.
struct FrameRefresh {
  bool shown = false;
  uint8_t refresh = 0;        // slots it writes
  int shown_slot = -1;        // a frame shown from a slot: that slot
  bool key = false;
  bool primary_ref_none = false;  // it takes no coding state from a slot
};
// The frame headers of a temporal unit in order; none when a header cannot be read
// with what is known of the sequence (then nothing of the unit can be relied on).
std::optional<std::vector<FrameRefresh>> read_frame_refreshes(std::span<const uint8_t> temporal_unit,
                                                              const SequenceInfo& sequence);

}  // namespace kestrel::common::aom
