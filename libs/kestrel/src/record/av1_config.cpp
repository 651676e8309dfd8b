// The "av1C" record (AV1 codec configuration) built from a sequence header OBU.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrel/record/record.h"

namespace kestrel::common::record {

using wyq_common::make_error;

namespace {

class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> data) : data_(data) {}
  // Reads past the end fail the whole parse rather than inventing bits.
  std::optional<uint32_t> bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (pos_ >= data_.size() * 8) return std::nullopt;
      v = (v << 1) | ((data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
      ++pos_;
    }
    return v;
  }
  std::optional<uint32_t> uvlc() {
    int zeros = 0;
    for (;;) {
      auto b = bits(1);
      if (!b) return std::nullopt;
      if (*b) break;
      if (++zeros >= 32) return std::nullopt;
    }
    auto rest = bits(zeros);
    if (!rest) return std::nullopt;
    return *rest + ((1u << zeros) - 1);
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

struct SeqConfig {
  uint32_t profile = 0, level = 0, tier = 0, high_bitdepth = 0, twelve_bit = 0, mono = 0;
  uint32_t ssx = 1, ssy = 1, csp = 0;
};

// Each step below gives up on the first bit past the end: `{}` is none, or false.
#define SKIP(n)                          \
  do {                                   \
    if (!r.bits(n)) return {};           \
  } while (0)

#define READ(var, n)        \
  do {                      \
    auto v_ = r.bits(n);    \
    if (!v_) return {};     \
    var = *v_;              \
  } while (0)

// The timing and decoder model information, and the operating points, of a full
// header; the first operating point gives the level and tier.
bool read_operating_points(BitReader& r, SeqConfig& c) {
  uint32_t timing = 0, decoder_model = 0, initial_delay = 0, ops = 0, buffer_delay_len = 0;
  READ(timing, 1);
  if (timing) {
    SKIP(32);
    SKIP(32);
    uint32_t equal = 0;
    READ(equal, 1);
    if (equal && !r.uvlc()) return false;
    READ(decoder_model, 1);
    if (decoder_model) {
      READ(buffer_delay_len, 5);
      SKIP(32);
      SKIP(5);
      SKIP(5);
    }
  }
  READ(initial_delay, 1);
  READ(ops, 5);
  for (uint32_t i = 0; i <= ops; ++i) {
    uint32_t level = 0, tier = 0;
    SKIP(12);
    READ(level, 5);
    if (level > 7) READ(tier, 1);
    if (decoder_model) {
      uint32_t present = 0;
      READ(present, 1);
      if (present) {
        SKIP(static_cast<int>(buffer_delay_len + 1));
        SKIP(static_cast<int>(buffer_delay_len + 1));
        SKIP(1);
      }
    }
    if (initial_delay) {
      uint32_t present = 0;
      READ(present, 1);
      if (present) SKIP(4);
    }
    if (i == 0) {
      c.level = level;
      c.tier = tier;
    }
  }
  return true;
}

// From the frame size to the last coding tool, none of which the record keeps.
bool skip_frame_size_and_tools(BitReader& r, bool reduced) {
  uint32_t wbits = 0, hbits = 0;
  READ(wbits, 4);
  READ(hbits, 4);
  SKIP(static_cast<int>(wbits + 1));
  SKIP(static_cast<int>(hbits + 1));
  if (!reduced) {
    uint32_t frame_ids = 0;
    READ(frame_ids, 1);
    if (frame_ids) {
      SKIP(4);
      SKIP(3);
    }
  }
  SKIP(3);  // 128x128 superblock, filter intra, intra edge filter
  if (!reduced) {
    uint32_t order_hint = 0, choose_sct = 0, force_sct = 2;
    SKIP(4);  // interintra, masked compound, warped motion, dual filter
    READ(order_hint, 1);
    if (order_hint) SKIP(2);  // jnt comp, ref frame mvs
    READ(choose_sct, 1);
    if (!choose_sct) READ(force_sct, 1);
    if (force_sct > 0) {
      uint32_t choose_imv = 0;
      READ(choose_imv, 1);
      if (!choose_imv) SKIP(1);
    }
    if (order_hint) SKIP(3);
  }
  SKIP(3);  // superres, cdef, restoration
  return true;
}

// The subsampling of a header that is neither monochrome nor sRGB.
bool read_subsampling(BitReader& r, SeqConfig& c) {
  SKIP(1);  // colour range
  if (c.profile == 0) {
    c.ssx = c.ssy = 1;
  } else if (c.profile == 1) {
    c.ssx = c.ssy = 0;
  } else if (c.twelve_bit) {
    READ(c.ssx, 1);
    c.ssy = 0;
    if (c.ssx) READ(c.ssy, 1);
  } else {
    c.ssx = 1;
    c.ssy = 0;
  }
  if (c.ssx && c.ssy) READ(c.csp, 2);
  return true;
}

bool read_color_config(BitReader& r, SeqConfig& c) {
  READ(c.high_bitdepth, 1);
  if (c.profile == 2 && c.high_bitdepth) READ(c.twelve_bit, 1);
  if (c.profile != 1) READ(c.mono, 1);
  uint32_t described = 0, cp = 2, tc = 2, mc = 2;
  READ(described, 1);
  if (described) {
    READ(cp, 8);
    READ(tc, 8);
    READ(mc, 8);
  }
  if (c.mono) {
    c.ssx = c.ssy = 1;
    c.csp = 0;
    return true;
  }
  if (cp == 1 && tc == 13 && mc == 0) {
    c.ssx = c.ssy = 0;
    return true;
  }
  return read_subsampling(r, c);
}

std::optional<SeqConfig> parse_sequence_header(std::span<const uint8_t> payload) {
  BitReader r(payload);
  SeqConfig c;
  uint32_t reduced = 0;
  READ(c.profile, 3);
  SKIP(1);  // still picture
  READ(reduced, 1);
  if (reduced) {
    READ(c.level, 5);
  } else if (!read_operating_points(r, c)) {
    return std::nullopt;
  }
  if (!skip_frame_size_and_tools(r, reduced != 0)) return std::nullopt;
  if (!read_color_config(r, c)) return std::nullopt;
  return c;
}

#undef READ
#undef SKIP

std::optional<uint64_t> leb128(std::span<const uint8_t> data, size_t& pos) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    if (pos >= data.size()) return std::nullopt;
    uint8_t b = data[pos++];
    v |= uint64_t{b & 0x7Fu} << (7 * i);
    if (!(b & 0x80)) return v;
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<uint8_t>> av1_codec_private(std::span<const uint8_t> tu) {
  size_t pos = 0;
  while (pos < tu.size()) {
    size_t start = pos;
    uint8_t header = tu[pos++];
    if (header & 0x80) return make_error("AV1 data with the forbidden bit set");
    uint8_t type = (header >> 3) & 0x0F;
    bool extension = header & 0x04;
    bool has_size = header & 0x02;
    if (extension) ++pos;
    uint64_t size = 0;
    if (has_size) {
      auto s = leb128(tu, pos);
      if (!s) return make_error("truncated AV1 OBU size");
      size = *s;
    } else {
      size = pos <= tu.size() ? tu.size() - pos : 0;
    }
    if (pos > tu.size() || size > tu.size() - pos) return make_error("truncated AV1 OBU");
    if (type == 1) {
      auto c = parse_sequence_header(tu.subspan(pos, static_cast<size_t>(size)));
      if (!c) return make_error("truncated AV1 sequence header");
      std::vector<uint8_t> out{
          0x81,  // marker, version 1
          static_cast<uint8_t>((c->profile << 5) | (c->level & 0x1F)),
          static_cast<uint8_t>((c->tier << 7) | (c->high_bitdepth << 6) | (c->twelve_bit << 5) | (c->mono << 4) |
                               (c->ssx << 3) | (c->ssy << 2) | (c->csp & 3)),
          0x00,  // no initial presentation delay
      };
      // The sequence header itself follows as the one config OBU.
      out.insert(out.end(), tu.begin() + static_cast<std::ptrdiff_t>(start),
                 tu.begin() + static_cast<std::ptrdiff_t>(pos + size));
      return out;
    }
    pos += static_cast<size_t>(size);
  }
  return make_error("no AV1 sequence header in the key frame");
}

}  // namespace kestrel::common::record
