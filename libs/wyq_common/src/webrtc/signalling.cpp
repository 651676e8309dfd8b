// Endpoint texts, candidate JSON and the fingerprint of a session description.

#include "wyq_common/webrtc/signalling.h"

#include <array>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "text/utf8.h"
#include "wyq_common/base64.h"
#include "wyq_common/bounded_json.h"

namespace wyq_common::webrtc {
namespace {

using json = nlohmann::json;

constexpr std::array<std::string_view, 2> kDescriptionFields = {"type", "sdp"};
constexpr JsonLimits kDescriptionLimits{
    .max_depth = 16, .unique_keys = JsonLimits::UniqueKeys::TopLevel, .unique_names = kDescriptionFields};
constexpr std::array<std::string_view, 4> kCandidateFields = {"candidate", "sdpMid", "sdpMLineIndex",
                                                              "usernameFragment"};
constexpr JsonLimits kCandidateLimits{
    .max_depth = 16, .unique_keys = JsonLimits::UniqueKeys::TopLevel, .unique_names = kCandidateFields};

// Lines as the SDP writes them: split at "\n", a closing "\r" removed, no empty
// piece after the last line feed.
std::vector<std::string_view> sdp_lines(std::string_view sdp) {
  std::vector<std::string_view> lines;
  while (!sdp.empty()) {
    size_t lf = sdp.find('\n');
    std::string_view line = sdp.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    sdp.remove_prefix(lf + 1);
  }
  return lines;
}

std::optional<SdpType> sdp_type_from_name(std::string_view name) {
  for (SdpType type : {SdpType::Unspecified, SdpType::Offer, SdpType::Pranswer, SdpType::Answer, SdpType::Rollback}) {
    if (sdp_type_name(type) == name) return type;
  }
  return std::nullopt;
}

std::unexpected<Error> missing(std::string_view field) { return make_error(fmt::format("missing field `{}`", field)); }

std::unexpected<Error> wrong_type(std::string_view field, std::string_view expected) {
  return make_error(fmt::format("invalid type for `{}`: expected {}", field, expected));
}

Result<std::string> required_text(const json& value, std::string_view field) {
  if (!value.is_string()) return wrong_type(field, "a string");
  return value.get<std::string>();
}

Result<std::optional<std::string>> optional_text(const json* value, std::string_view field) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) return wrong_type(field, "a string or null");
  return value->get<std::string>();
}

Result<std::optional<uint16_t>> optional_index(const json* value, std::string_view field) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_number_unsigned() && !(value->is_number_integer() && value->get<int64_t>() >= 0)) {
    return wrong_type(field, "an integer from 0 to 65535 or null");
  }
  uint64_t index = value->get<uint64_t>();
  if (index > 65535) return wrong_type(field, "an integer from 0 to 65535 or null");
  return static_cast<uint16_t>(index);
}

const json* member(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string_view sdp_type_name(SdpType type) {
  switch (type) {
    case SdpType::Offer: return "offer";
    case SdpType::Pranswer: return "pranswer";
    case SdpType::Answer: return "answer";
    case SdpType::Rollback: return "rollback";
    case SdpType::Unspecified: break;
  }
  return "Unspecified";
}

Result<std::string> encode_endpoint(const SessionDescription& description, bool relay_only) {
  if (!text::is_valid_utf8(description.sdp)) return make_error("the session description is not valid UTF-8");
  std::string sdp;
  sdp.reserve(description.sdp.size() + 16);
  for (std::string_view line : sdp_lines(description.sdp)) {
    if (line.starts_with("a=candidate:") || line.starts_with("a=end-of-candidates")) continue;
    sdp.append(line).append("\r\n");
  }
  json object = {{"sdp", std::move(sdp)}, {"type", sdp_type_name(description.type)}};
  if (!relay_only) object["ice_policy"] = "all";
  return std::string(kEndpointPrefix) + base64_encode(object.dump());
}

Result<std::string> decode_endpoint(std::string_view endpoint) {
  if (!endpoint.starts_with(kEndpointPrefix)) return make_error("Invalid WebRTC endpoint format");
  if (endpoint.size() > kMaxEndpointBytes) {
    return make_error(
        fmt::format("WebRTC endpoint of {} bytes is over the {} byte limit", endpoint.size(), kMaxEndpointBytes));
  }
  auto bytes = base64_decode(endpoint.substr(kEndpointPrefix.size()));
  if (!bytes) return make_error("Failed to decode Base64 SDP");
  std::string decoded(bytes->begin(), bytes->end());
  if (!text::is_valid_utf8(decoded)) return make_error("Failed to convert decoded bytes to UTF-8");
  return decoded;
}

Result<SessionDescription> read_session_description(std::string_view text) {
  auto root = parse_bounded_json(text, kDescriptionLimits);
  if (!root) return std::unexpected(root.error());
  const json* type = nullptr;
  const json* sdp = nullptr;
  if (root->is_array()) {
    if (root->size() != 2) return make_error("a session description array holds exactly type and sdp");
    type = &(*root)[0];
    sdp = &(*root)[1];
  } else if (root->is_object()) {
    if (!(type = member(*root, "type"))) return missing("type");
    if (!(sdp = member(*root, "sdp"))) return missing("sdp");
  } else {
    return make_error("invalid type: expected a session description object");
  }
  auto type_name = required_text(*type, "type");
  if (!type_name) return std::unexpected(type_name.error());
  auto parsed_type = sdp_type_from_name(*type_name);
  if (!parsed_type) return make_error(fmt::format("unknown session description type `{}`", *type_name));
  auto sdp_text = required_text(*sdp, "sdp");
  if (!sdp_text) return std::unexpected(sdp_text.error());
  return SessionDescription{*parsed_type, std::move(*sdp_text)};
}

bool offer_allows_all_candidates(std::string_view text) {
  auto root = parse_bounded_json(text, kDescriptionLimits);
  if (!root || !root->is_object()) return false;
  const json* policy = member(*root, "ice_policy");
  return policy != nullptr && policy->is_string() && policy->get<std::string>() == "all";
}

IceCandidateInit local_candidate_init(std::string_view attribute) {
  if (attribute.starts_with("candidate:")) attribute.remove_prefix(std::string_view("candidate:").size());
  return IceCandidateInit{"candidate:" + std::string(attribute), std::string(), 0, std::nullopt};
}

Result<std::string> write_candidate_json(const IceCandidateInit& candidate) {
  auto text_or_null = [](const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); };
  for (const auto* value : {&candidate.sdp_mid, &candidate.username_fragment}) {
    if (*value && !text::is_valid_utf8(**value)) return make_error("the ICE candidate is not valid UTF-8");
  }
  if (!text::is_valid_utf8(candidate.candidate)) return make_error("the ICE candidate is not valid UTF-8");
  nlohmann::ordered_json object;
  object["candidate"] = candidate.candidate;
  object["sdpMid"] = text_or_null(candidate.sdp_mid);
  object["sdpMLineIndex"] = candidate.sdp_mline_index ? json(*candidate.sdp_mline_index) : json(nullptr);
  object["usernameFragment"] = text_or_null(candidate.username_fragment);
  return object.dump();
}

Result<IceCandidateInit> read_candidate_json(std::string_view text) {
  auto root = parse_bounded_json(text, kCandidateLimits);
  if (!root) return std::unexpected(root.error());
  std::array<const json*, 4> values{};
  if (root->is_array()) {
    if (root->size() != 4) return make_error("an ICE candidate array holds exactly four values");
    for (size_t i = 0; i < 4; ++i) values[i] = &(*root)[i];
  } else if (root->is_object()) {
    for (size_t i = 0; i < 4; ++i) values[i] = member(*root, kCandidateFields[i]);
    if (values[0] == nullptr) return missing("candidate");
  } else {
    return make_error("invalid type: expected an ICE candidate object");
  }
  auto candidate = required_text(*values[0], "candidate");
  if (!candidate) return std::unexpected(candidate.error());
  auto mid = optional_text(values[1], "sdpMid");
  if (!mid) return std::unexpected(mid.error());
  auto index = optional_index(values[2], "sdpMLineIndex");
  if (!index) return std::unexpected(index.error());
  auto fragment = optional_text(values[3], "usernameFragment");
  if (!fragment) return std::unexpected(fragment.error());
  return IceCandidateInit{std::move(*candidate), std::move(*mid), *index, std::move(*fragment)};
}

Result<std::string> sdp_fingerprint_of(std::string_view sdp) {
  auto lines = sdp_lines(sdp);
  if (lines.empty() || !lines.front().starts_with("v=")) return make_error("SDP does not begin with a version line");
  // Only the first "fingerprint" of the session level and of each section counts.
  std::optional<std::string_view> session_value;
  std::optional<std::string_view> application_value;
  bool in_session = true, in_application = false, section_seen = false, session_seen = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') {
      return make_error(fmt::format("invalid SDP line {}", i + 1));
    }
    std::string_view value = line.substr(2);
    if (line[0] == 'm') {
      in_session = false;
      in_application = value.substr(0, value.find(' ')) == "application";
      section_seen = false;
      continue;
    }
    if (line[0] != 'a' || value.substr(0, value.find(':')) != "fingerprint") continue;
    std::string_view found = value.size() > 12 ? value.substr(12) : std::string_view();
    if (in_session) {
      if (!session_seen && !found.empty()) session_value = found;
      session_seen = true;
    } else if (in_application && !section_seen) {
      section_seen = true;
      if (!application_value && !found.empty()) application_value = found;
    }
  }
  if (session_value) return std::string(*session_value);
  if (application_value) return std::string(*application_value);
  return make_error("SDP fingerprint attribute not found");
}

}  // namespace wyq_common::webrtc
