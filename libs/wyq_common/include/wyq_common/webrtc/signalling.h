#pragma once

// The texts a WebRTC negotiation sends through the rendezvous server: the endpoint
// text that wraps a session description, the JSON of one ICE candidate, and the
// DTLS fingerprint of a session description, which names the session on both sides.
// Pure text functions; every input here may come from an unauthenticated peer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wyq_common/error.h"

namespace wyq_common::webrtc {

inline constexpr std::string_view kEndpointPrefix = "webrtc://";
// Larger endpoint texts are refused before any decoding; a real one is a few KiB.
inline constexpr size_t kMaxEndpointBytes = 64 * 1024;

enum class SdpType { Unspecified, Offer, Pranswer, Answer, Rollback };

// "offer", "pranswer", "answer", "rollback" or "Unspecified".
std::string_view sdp_type_name(SdpType type);

struct SessionDescription {
  SdpType type = SdpType::Unspecified;
  std::string sdp;
  bool operator==(const SessionDescription&) const = default;
};

// "webrtc://" + Base64 of {"ice_policy":"all","sdp":...,"type":...}, the candidate
// lines left out of the SDP and "ice_policy" only when every candidate type is allowed.
Result<std::string> encode_endpoint(const SessionDescription& description, bool relay_only);
// The JSON text inside an endpoint text.
Result<std::string> decode_endpoint(std::string_view endpoint);
// {"type","sdp"} (other keys skipped) or the array [type, sdp].
Result<SessionDescription> read_session_description(std::string_view json);
// True only when the decoded offer holds "ice_policy" with exactly the text "all".
bool offer_allows_all_candidates(std::string_view json);

struct IceCandidateInit {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
  bool operator==(const IceCandidateInit&) const = default;
};

// A local candidate as this side signals it: "candidate:" + the attribute value
// (given with or without that prefix), "sdpMid" "", "sdpMLineIndex" 0, no "usernameFragment".
IceCandidateInit local_candidate_init(std::string_view attribute);
// Compact, keys in the order candidate, sdpMid, sdpMLineIndex, usernameFragment.
Result<std::string> write_candidate_json(const IceCandidateInit& candidate);
// The object (unknown keys skipped) or the array of the four values.
Result<IceCandidateInit> read_candidate_json(std::string_view json);

// The "fingerprint" attribute value ("sha-256 AB:CD:...") of the session level,
// else of the first "application" media section that has one.
Result<std::string> sdp_fingerprint_of(std::string_view sdp);

}  // namespace wyq_common::webrtc
