#pragma once

// The data channel establishment protocol (RFC 8832): the two messages sent on a
// channel's SCTP stream with payload protocol identifier 50.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wyq_common/error.h"
#include "wyq_common/webrtc/stack/peer_connection.h"

namespace wyq_common::webrtc::stack {

inline constexpr uint32_t kPpidControl = 50;
inline constexpr uint32_t kPpidString = 51;
inline constexpr uint32_t kPpidBinary = 53;
inline constexpr uint32_t kPpidStringEmpty = 56;
inline constexpr uint32_t kPpidBinaryEmpty = 57;

inline constexpr uint8_t kDcepOpen = 0x03;
inline constexpr uint8_t kDcepAck = 0x02;

struct DcepOpen {
  std::string label;
  ChannelOptions options;
  uint16_t priority = 256;
};

std::vector<uint8_t> encode_dcep_open(const DcepOpen& open);
std::vector<uint8_t> encode_dcep_ack();
// A DATA_CHANNEL_OPEN; lengths that overrun the message or an unknown channel
// type are refused.
Result<DcepOpen> decode_dcep_open(std::span<const uint8_t> message);

}  // namespace wyq_common::webrtc::stack
