#pragma once

// Session descriptions of a data-channel-only session: one application m-section
// in the form of RFC 8841 ("UDP/DTLS/SCTP webrtc-datachannel", a=sctp-port) or
// the older one ("DTLS/SCTP 5000", a=sctpmap) that some peers still offer.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wyq_common/error.h"

namespace wyq_common::webrtc::stack {

enum class SdpForm : uint8_t { Rfc8841, Legacy };

struct ApplicationSection {
  SdpForm form = SdpForm::Rfc8841;
  std::string ice_ufrag;
  std::string ice_pwd;
  std::string fingerprint;  // SHA-256, upper-case hex pairs joined by ':'
  std::string setup;        // "actpass", "active" or "passive"
  std::string mid = "0";
  uint16_t sctp_port = 5000;
  size_t max_message_size = 65536;
  std::vector<std::string> candidates;  // "candidate:..." values
  bool end_of_candidates = false;
  bool trickle = false;
};

std::string write_sdp(const ApplicationSection& section, uint64_t session_id);
// Refuses a description without one application section in a form above, ICE
// credentials or a SHA-256 fingerprint.
Result<ApplicationSection> read_sdp(std::string_view sdp);

}  // namespace wyq_common::webrtc::stack
