/*
 * Writes and reads the message that opens a data channel, and builds the one-byte acknowledgement.
 * An open message has 12 fixed bytes (message type, channel type, priority, parameter, label
 * length, protocol length), followed by the label and the protocol. The encoder appends these in
 * order while the decoder reads them at fixed offsets, so a change of layout must be made in both.
 */
#include "wyq_common/webrtc/stack/dcep.h"

#include <algorithm>

#include <fmt/format.h>

namespace wyq_common::webrtc::stack {

namespace {

// Channel types of RFC 8832 section 8.2.1; the high bit marks unordered.
constexpr uint8_t kReliable = 0x00;
constexpr uint8_t kPartialRexmit = 0x01;
constexpr uint8_t kPartialTimed = 0x02;
constexpr uint8_t kUnorderedBit = 0x80;

// High byte first, whatever the host's order: 0x1234 goes out as 12 34.
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}
// Does not check the range; the decoder makes sure of 12 bytes before its first call.
uint16_t get16(std::span<const uint8_t> m, size_t at) { return static_cast<uint16_t>(m[at] << 8 | m[at + 1]); }

}  // namespace

std::vector<uint8_t> encode_dcep_open(const DcepOpen& open) {
  uint8_t type = kReliable;
  uint32_t parameter = 0;
  // One parameter field serves both limits, so when both are set the retransmit count wins and the
  // life time is not sent.
  if (open.options.max_retransmits) {
    type = kPartialRexmit;
    parameter = *open.options.max_retransmits;
  } else if (open.options.max_packet_life_time) {
    type = kPartialTimed;
    parameter = *open.options.max_packet_life_time;
  }
  // An unordered channel with at most 3 retransmits gets type 0x81 and parameter 3.
  if (!open.options.ordered) type |= kUnorderedBit;
  std::vector<uint8_t> out{kDcepOpen, type};
  put16(out, open.priority);
  put32(out, parameter);
  // Lengths are capped at 65535, and the same cap applies to the bytes copied below, so that the
  // two agree.
  put16(out, static_cast<uint16_t>(std::min<size_t>(open.label.size(), 0xffff)));
  put16(out, static_cast<uint16_t>(std::min<size_t>(open.options.protocol.size(), 0xffff)));
  out.insert(out.end(), open.label.begin(), open.label.begin() + std::min<size_t>(open.label.size(), 0xffff));
  out.insert(out.end(), open.options.protocol.begin(),
             open.options.protocol.begin() + std::min<size_t>(open.options.protocol.size(), 0xffff));
  return out;
}

std::vector<uint8_t> encode_dcep_ack() { return {kDcepAck}; }

Result<DcepOpen> decode_dcep_open(std::span<const uint8_t> m) {
  if (m.size() < 12 || m[0] != kDcepOpen) return make_error("DCEP: not a DATA_CHANNEL_OPEN message");
  const size_t label_len = get16(m, 8);
  const size_t protocol_len = get16(m, 10);
  // Must match exactly, so both cut-off messages and trailing bytes are refused. A label of 4
  // bytes without a protocol needs 12 + 4 + 0 = 16.
  if (12 + label_len + protocol_len != m.size()) {
    return make_error(fmt::format("DCEP: open message of {} bytes does not hold its label and protocol", m.size()));
  }
  DcepOpen open;
  const uint8_t type = m[1];
  const uint32_t parameter = static_cast<uint32_t>(get16(m, 4)) << 16 | get16(m, 6);
  open.priority = get16(m, 2);
  open.options.ordered = (type & kUnorderedBit) == 0;
  switch (type & ~kUnorderedBit) {
    case kReliable: break;
    case kPartialRexmit:
      // The wire field has 32 bits and the option 16: 70000 becomes 65535 rather than wrapping to
      // 4464.
      open.options.max_retransmits = static_cast<uint16_t>(std::min<uint32_t>(parameter, 0xffff));
      break;
    case kPartialTimed:
      open.options.max_packet_life_time = static_cast<uint16_t>(std::min<uint32_t>(parameter, 0xffff));
      break;
    default: return make_error(fmt::format("DCEP: unknown channel type {:#04x}", type));
  }
  open.label.assign(m.begin() + 12, m.begin() + 12 + static_cast<std::ptrdiff_t>(label_len));
  open.options.protocol.assign(m.begin() + 12 + static_cast<std::ptrdiff_t>(label_len), m.end());
  return open;
}

}  // namespace wyq_common::webrtc::stack
