/*
 * Computes the CRC32c of an SCTP packet, eight bytes at a time with the SSE4.2 instruction or else
 * through usrsctp, and stores it in the packet's header.
 */
#include "checksum.h"

#include <usrsctp.h>

#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace wyq_common::webrtc::stack {

namespace {

constexpr size_t kChecksumOffset = 8;

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t crc32c_instruction(const uint8_t* p, size_t len) {
  uint64_t crc = 0xffffffffu;
  for (; len >= 8; p += 8, len -= 8) {
    uint64_t word;
    // Copied because p may not be aligned for a 64-bit read.
    std::memcpy(&word, p, sizeof word);
    crc = _mm_crc32_u64(crc, word);
  }
  auto crc32 = static_cast<uint32_t>(crc);
  for (; len > 0; ++p, --len) crc32 = _mm_crc32_u8(crc32, *p);
  return ~crc32;
}

bool has_crc_instruction() {
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}
#endif

}  // namespace

uint32_t sctp_checksum(const void* data, size_t len) {
#if defined(__x86_64__)
  if (has_crc_instruction()) return crc32c_instruction(static_cast<const uint8_t*>(data), len);
#endif
  return usrsctp_crc32c(const_cast<void*>(data), len);
}

void fill_sctp_checksum(void* packet, size_t len) {
  // The field occupies bytes 8 to 11, so a packet under 12 bytes is left as it is.
  if (len < kChecksumOffset + sizeof(uint32_t)) return;
  auto* field = static_cast<uint8_t*>(packet) + kChecksumOffset;
  std::memset(field, 0, sizeof(uint32_t));
  const uint32_t sum = sctp_checksum(packet, len);
  // No htonl: the CRC goes out low byte first, already its order in x86 memory.
  std::memcpy(field, &sum, sizeof sum);
}

}  // namespace wyq_common::webrtc::stack
