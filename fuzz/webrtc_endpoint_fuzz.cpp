// A peer's endpoint text, the session description inside it and the fingerprint
// of its SDP must never crash the reader; a description read back must survive
// being written and read again, the second write giving the same text.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wyq_common/webrtc/signalling.h"

using namespace wyq_common::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)sdp_fingerprint_of(text);
  (void)offer_allows_all_candidates(text);
  auto json = decode_endpoint(text);
  auto description = read_session_description(json ? std::string_view(*json) : text);
  if (!description) return 0;
  (void)sdp_fingerprint_of(description->sdp);
  bool relay_only = !json || !offer_allows_all_candidates(*json);
  auto endpoint = encode_endpoint(*description, relay_only);
  if (!endpoint) std::abort();
  if (endpoint->size() > kMaxEndpointBytes) return 0;
  auto again = read_session_description(decode_endpoint(*endpoint).value());
  if (!again || again->type != description->type) std::abort();
  if (again->sdp.find("\na=candidate:") != std::string::npos || again->sdp.starts_with("a=candidate:")) std::abort();
  if (!again->sdp.empty() && !again->sdp.ends_with("\r\n")) std::abort();
  if (encode_endpoint(*again, relay_only).value() != *endpoint) std::abort();
  return 0;
}
