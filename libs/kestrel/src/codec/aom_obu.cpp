/*
 * Splits an AV1 temporal unit into OBUs and reads just enough of the sequence and frame headers to
 * tell which reference slots a frame writes. ObuReader cuts out the payloads, with read_leb128 for
 * their sizes, and BitReader takes a payload apart bit by bit. The SequenceInfo from
 * parse_sequence_header decides which fields read_frame_refreshes expects, so the sequence header
 * has to be parsed first. Unused fields are still read, because later ones are found by position
 * alone.
 */
#include "codec/aom_obu.h"

namespace kestrel::common::aom {

// Takes the highest bit of a byte first: bits(3) on 0xA0 gives 5. Running out of data gives 0 and
// clears ok_, so callers can read a whole header and test ok() once at the end. With n of 0
// nothing is consumed; above 32 the early bits would be shifted out.
uint32_t BitReader::bits(int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) {
    if (pos_ >= data_.size() * 8) {
      ok_ = false;
      return 0;
    }
    v = (v << 1) | ((data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
    ++pos_;
  }
  return v;
}

// Skips a variable-length number: zeros up to the first 1, then as many bits again. For 00101 it
// counts two zeros, takes the 1 and drops 01. Thirty-two zeros mark the reader as failed.
void BitReader::uvlc() {
  int zeros = 0;
  while (ok_ && bits(1) == 0) {
    if (++zeros >= 32) {
      ok_ = false;
      return;
    }
  }
  bits(zeros);
}

// Each byte adds seven bits, lowest group first, and a clear top bit ends the number: 0x96 0x01 is
// 22 + (1 << 7) = 150. A number still unfinished after eight bytes, or cut off by the end of the
// data, gives none, with pos already moved past the bytes read.
std::optional<uint64_t> read_leb128(std::span<const uint8_t> data, size_t& pos) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) {
    if (pos >= data.size()) return std::nullopt;
    const uint8_t b = data[pos++];
    value |= uint64_t{b & 0x7Fu} << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  return std::nullopt;
}

std::optional<Obu> ObuReader::next() {
  if (pos_ >= tu_.size()) return std::nullopt;
  const uint8_t header = tu_[pos_++];
  const uint8_t type = (header >> 3) & 0x0F;
  if (header & 0x04) ++pos_;  // extension byte
  size_t size = 0;
  if (header & 0x02) {
    auto n = read_leb128(tu_, pos_);
    // The size is compared with what is left rather than added to pos_, so a huge value cannot
    // wrap. Moving pos_ to the end makes later calls return none too.
    if (!n || pos_ > tu_.size() || *n > tu_.size() - pos_) {
      pos_ = tu_.size();
      return std::nullopt;
    }
    size = static_cast<size_t>(*n);
  } else {
    // Without a size field the payload is the rest of the unit. The skipped extension byte may
    // have carried pos_ past the end, and the subtraction below would then wrap.
    if (pos_ > tu_.size()) return std::nullopt;
    size = tu_.size() - pos_;
  }
  const Obu obu{type, tu_.subspan(pos_, size)};
  pos_ += size;
  return obu;
}

namespace {

// The operating points and timing of a full sequence header.
void skip_timing_and_points(BitReader& r, SequenceInfo& s) {
  const bool timing = r.bits(1) != 0;
  int buffer_delay_bits = 0;
  if (timing) {
    r.bits(32);
    r.bits(32);
    s.equal_picture_interval = r.bits(1) != 0;
    if (s.equal_picture_interval) r.uvlc();
    s.decoder_model = r.bits(1) != 0;
    if (s.decoder_model) {
      buffer_delay_bits = static_cast<int>(r.bits(5)) + 1;
      r.bits(32);
      r.bits(5);
      r.bits(5);
    }
  }
  const bool initial_delay = r.bits(1) != 0;
  const uint32_t points = r.bits(5) + 1;
  // Testing ok() ends the loop early on a truncated header.
  for (uint32_t i = 0; i < points && r.ok(); ++i) {
    r.bits(12);
    if (r.bits(5) > 7) r.bits(1);
    if (s.decoder_model && r.bits(1)) {
      r.bits(buffer_delay_bits);
      r.bits(buffer_delay_bits);
      r.bits(1);
    }
    if (initial_delay && r.bits(1)) r.bits(4);
  }
}

// The coding tools up to the order-hint bits.
void read_tools(BitReader& r, SequenceInfo& s) {
  r.bits(3);  // 128x128 superblocks, filter intra, intra edge filter
  if (s.reduced_still_picture) return;
  r.bits(4);  // inter-intra, masked compound, warped motion, dual filter
  const bool order_hint = r.bits(1) != 0;
  if (order_hint) r.bits(2);  // jnt comp, ref frame mvs
  // A first bit of 1 leaves the choice to each frame (2); otherwise a second bit fixes it for the
  // sequence as 0 or 1. integer_mv is coded the same way.
  s.screen_content_tools = r.bits(1) ? 2 : static_cast<int>(r.bits(1));
  if (s.screen_content_tools > 0) {
    s.integer_mv = r.bits(1) ? 2 : static_cast<int>(r.bits(1));
  } else {
    s.integer_mv = 2;
  }
  if (order_hint) s.order_hint_bits = static_cast<int>(r.bits(3)) + 1;
}

}  // namespace

std::optional<SequenceInfo> parse_sequence_header(std::span<const uint8_t> payload) {
  BitReader r(payload);
  SequenceInfo s;
  r.bits(3);  // profile
  r.bits(1);  // still picture
  s.reduced_still_picture = r.bits(1) != 0;
  if (s.reduced_still_picture) {
    r.bits(5);
  } else {
    skip_timing_and_points(r, s);
  }
  // The two width fields come before the two sizes they describe. A size is stored less one, so
  // 1919 means 1920.
  const int wbits = static_cast<int>(r.bits(4)) + 1;
  const int hbits = static_cast<int>(r.bits(4)) + 1;
  s.max_width = r.bits(wbits) + 1;
  s.max_height = r.bits(hbits) + 1;
  if (!s.reduced_still_picture) {
    s.frame_ids = r.bits(1) != 0;
    if (s.frame_ids) {
      // The id length builds on the delta length: stored values 12 and 0 give 14, then 0 + 1 + 14
      // = 15 bits.
      const int delta = static_cast<int>(r.bits(4)) + 2;
      s.frame_id_bits = static_cast<int>(r.bits(3)) + 1 + delta;
    }
  }
  read_tools(r, s);
  if (!r.ok()) return std::nullopt;
  return s;
}

namespace {

constexpr uint32_t kKeyFrame = 0, kIntraOnly = 2, kSwitchFrame = 3;

// The header of one frame up to its refresh flags.
std::optional<FrameRefresh> read_refresh(std::span<const uint8_t> header, const SequenceInfo& s) {
  if (s.reduced_still_picture || s.decoder_model) return std::nullopt;  // not what this encoder writes
  BitReader r(header);
  FrameRefresh f;
  if (r.bits(1)) {  // show_existing_frame
    f.shown = true;
    f.shown_slot = static_cast<int>(r.bits(3));
    if (!r.ok()) return std::nullopt;
    return f;
  }
  const uint32_t type = r.bits(2);
  f.shown = r.bits(1) != 0;
  f.key = type == kKeyFrame;
  if (!f.shown) r.bits(1);  // showable_frame
  // A switch frame or a shown key frame replaces all the slots. The stream then carries neither
  // the error-resilient bit nor the refresh flags, so both are filled in here instead of read.
  const bool whole = type == kSwitchFrame || (type == kKeyFrame && f.shown);
  const bool error_resilient = whole || r.bits(1) != 0;
  r.bits(1);  // disable_cdf_update
  // The frame has its own bit only where the sequence left the choice open; otherwise the
  // sequence's value holds and no bit is present.
  const int tools = s.screen_content_tools == 2 ? static_cast<int>(r.bits(1)) : s.screen_content_tools;
  if (tools && s.integer_mv == 2) r.bits(1);
  if (s.frame_ids) r.bits(s.frame_id_bits);
  if (type != kSwitchFrame) r.bits(1);  // frame_size_override_flag
  r.bits(s.order_hint_bits);
  const bool intra = type == kKeyFrame || type == kIntraOnly;
  f.primary_ref_none = intra || error_resilient;
  if (!f.primary_ref_none) r.bits(3);  // primary_ref_frame
  f.refresh = whole ? 0xFF : static_cast<uint8_t>(r.bits(8));
  if (!r.ok()) return std::nullopt;
  return f;
}

}  // namespace

std::optional<std::vector<FrameRefresh>> read_frame_refreshes(std::span<const uint8_t> tu, const SequenceInfo& s) {
  std::vector<FrameRefresh> out;
  ObuReader obus(tu);
  while (const auto obu = obus.next()) {
    // Other OBU types carry no frame header to read. A unit without frames therefore gives an
    // empty list, which is distinct from none.
    if (obu->type != kObuFrameHeader && obu->type != kObuFrame) continue;
    auto f = read_refresh(obu->payload, s);
    if (!f) return std::nullopt;
    out.push_back(*f);
  }
  return out;
}

}  // namespace kestrel::common::aom
