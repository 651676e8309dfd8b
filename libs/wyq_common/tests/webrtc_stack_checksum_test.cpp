// Our SCTP checksum against usrsctp's own, and its place in a packet.

#include <usrsctp.h>

#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "webrtc/stack/checksum.h"

namespace {

namespace ws = wyq_common::webrtc::stack;

TEST(WebRtcStackChecksum, MatchesTheSctpLibraryAtEveryTailLength) {
  std::mt19937 random(7);
  for (const size_t len : {0, 1, 7, 8, 9, 12, 15, 16, 17, 65, 1200, 1237, 60013}) {
    std::vector<uint8_t> data(len);
    for (auto& b : data) b = static_cast<uint8_t>(random());
    EXPECT_EQ(ws::sctp_checksum(data.data(), len), usrsctp_crc32c(data.data(), len)) << len;
  }
}

TEST(WebRtcStackChecksum, FilledWithTheFieldTakenAsZero) {
  std::vector<uint8_t> packet(1200);
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i * 13);
  ws::fill_sctp_checksum(packet.data(), packet.size());
  uint32_t field;
  std::memcpy(&field, packet.data() + 8, sizeof field);
  std::memset(packet.data() + 8, 0, sizeof field);
  EXPECT_EQ(field, usrsctp_crc32c(packet.data(), packet.size()));
  // Too short for a common header: left alone.
  std::vector<uint8_t> runt(11, 0xaa);
  ws::fill_sctp_checksum(runt.data(), runt.size());
  EXPECT_EQ(runt, std::vector<uint8_t>(11, 0xaa));
}

}  // namespace
