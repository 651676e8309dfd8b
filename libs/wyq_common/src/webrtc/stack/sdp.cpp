#include "wyq_common/webrtc/stack/sdp.h"

#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace wyq_common::webrtc::stack {

namespace {

std::string_view trim_cr(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  return line;
}

template <typename T>
bool parse_number(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t start = text.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    const size_t end = std::min(text.find(' ', start), text.size());
    out.push_back(text.substr(start, end - start));
    at = end;
  }
  return out;
}

}  // namespace

std::string write_sdp(const ApplicationSection& s, uint64_t session_id) {
  std::string out =
      fmt::format("v=0\r\no=- {} 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE {}\r\n", session_id, s.mid);
  if (s.form == SdpForm::Rfc8841) {
    out += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  } else {
    out += fmt::format("m=application 9 DTLS/SCTP {}\r\n", s.sctp_port);
  }
  out += "c=IN IP4 0.0.0.0\r\n";
  out += fmt::format("a=mid:{}\r\n", s.mid);
  out += fmt::format("a=ice-ufrag:{}\r\na=ice-pwd:{}\r\n", s.ice_ufrag, s.ice_pwd);
  if (s.trickle) out += "a=ice-options:trickle\r\n";
  out += fmt::format("a=fingerprint:sha-256 {}\r\na=setup:{}\r\n", s.fingerprint, s.setup);
  if (s.form == SdpForm::Rfc8841) {
    out += fmt::format("a=sctp-port:{}\r\na=max-message-size:{}\r\n", s.sctp_port, s.max_message_size);
  } else {
    out += fmt::format("a=sctpmap:{} webrtc-datachannel 65535\r\na=max-message-size:{}\r\n", s.sctp_port,
                       s.max_message_size);
  }
  for (const auto& c : s.candidates) out += fmt::format("a={}\r\n", c);
  if (s.end_of_candidates) out += "a=end-of-candidates\r\n";
  return out;
}

Result<ApplicationSection> read_sdp(std::string_view sdp) {
  ApplicationSection s;
  // Session-level ICE and DTLS attributes hold for the section unless it has its own.
  std::string session_ufrag, session_pwd, session_fingerprint, session_setup;
  int sections = 0;
  bool in_application = false;
  bool have_port = false;
  bool found = false;
  while (!sdp.empty()) {
    const size_t nl = sdp.find('\n');
    const std::string_view line = trim_cr(sdp.substr(0, nl));
    sdp.remove_prefix(nl == std::string_view::npos ? sdp.size() : nl + 1);
    if (line.starts_with("m=")) {
      ++sections;
      const auto w = words(line.substr(2));
      in_application = w.size() >= 4 && w[0] == "application";
      if (!in_application) continue;
      if (found) return make_error("description holds more than one application section");
      found = true;
      if (w[2] == "UDP/DTLS/SCTP" && w[3] == "webrtc-datachannel") {
        s.form = SdpForm::Rfc8841;
      } else if (w[2] == "DTLS/SCTP" && parse_number(w[3], s.sctp_port)) {
        s.form = SdpForm::Legacy;
        have_port = true;
      } else {
        return make_error(fmt::format("unsupported application section \"{}\"", line));
      }
      continue;
    }
    if (!line.starts_with("a=")) continue;
    const std::string_view attr = line.substr(2);
    const size_t colon = attr.find(':');
    const std::string_view name = attr.substr(0, colon);
    const std::string_view value = colon == std::string_view::npos ? std::string_view{} : attr.substr(colon + 1);
    const bool media = sections > 0;
    if (media && !in_application) continue;
    if (name == "ice-ufrag") {
      (media ? s.ice_ufrag : session_ufrag) = value;
    } else if (name == "ice-pwd") {
      (media ? s.ice_pwd : session_pwd) = value;
    } else if (name == "fingerprint") {
      const auto w = words(value);
      if (w.size() == 2 && (w[0] == "sha-256" || w[0] == "SHA-256")) {
        std::string fp(w[1]);
        for (auto& c : fp) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        (media ? s.fingerprint : session_fingerprint) = fp;
      }
    } else if (name == "setup") {
      (media ? s.setup : session_setup) = value;
    } else if (name == "ice-options") {
      for (const auto w : words(value)) s.trickle = s.trickle || w == "trickle";
    } else if (!media) {
      continue;
    } else if (name == "mid") {
      s.mid = value;
    } else if (name == "sctp-port") {
      if (!parse_number(value, s.sctp_port)) return make_error(fmt::format("bad sctp-port \"{}\"", value));
      have_port = true;
    } else if (name == "sctpmap") {
      const auto w = words(value);
      if (w.empty() || !parse_number(w[0], s.sctp_port)) return make_error(fmt::format("bad sctpmap \"{}\"", value));
      have_port = true;
    } else if (name == "max-message-size") {
      // 0 means "no limit" (RFC 8841); we still never send more than we carry.
      if (!parse_number(value, s.max_message_size)) {
        return make_error(fmt::format("bad max-message-size \"{}\"", value));
      }
    } else if (name == "candidate") {
      s.candidates.emplace_back(attr);
    } else if (name == "end-of-candidates") {
      s.end_of_candidates = true;
    }
  }
  if (s.ice_ufrag.empty()) s.ice_ufrag = session_ufrag;
  if (s.ice_pwd.empty()) s.ice_pwd = session_pwd;
  if (s.fingerprint.empty()) s.fingerprint = session_fingerprint;
  if (s.setup.empty()) s.setup = session_setup.empty() ? "actpass" : session_setup;
  if (!found || (!have_port && s.form == SdpForm::Legacy)) {
    return make_error("description holds no data-channel section");
  }
  if (s.ice_ufrag.empty() || s.ice_pwd.empty()) return make_error("description has no ICE credentials");
  if (s.fingerprint.empty()) return make_error("description has no SHA-256 fingerprint");
  return s;
}

}  // namespace wyq_common::webrtc::stack
