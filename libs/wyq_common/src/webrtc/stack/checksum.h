#pragma once

// The SCTP packet checksum (CRC32c), computed by us rather than by usrsctp: with
// the processor's CRC instruction where there is one. Incoming packets are not
// checked again: each one passed the DTLS record's authentication already.

#include <cstddef>
#include <cstdint>

namespace wyq_common::webrtc::stack {

// The value for the packet's checksum field, computed with that field zero;
// the same as usrsctp_crc32c.
uint32_t sctp_checksum(const void* data, size_t len);

// Writes it into an outgoing packet (common header: ports, tag, checksum).
void fill_sctp_checksum(void* packet, size_t len);

}  // namespace wyq_common::webrtc::stack
