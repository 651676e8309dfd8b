#include <sodium.h>

#include <chrono>
#include <vector>

#include <nlohmann/json.hpp>

#include "pellam_federazione/pellam_federazione.h"
#include "pellam_federazione/throttle.h"
#include "wyq_common/base64.h"
#include "wyq_common/log.h"

namespace pellam_federazione {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::pellam_federazione";
constexpr std::string_view kSignatureVersion = "0.4.0";

std::string member_text(const nlohmann::json& body, const char* name) {
  if (!body.is_object()) return {};
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string_view kind_text(RequestKind kind) { return kind == RequestKind::Heartbeat ? "heartbeat" : "sysinfo"; }

uint64_t wall_clock_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<uint64_t>(ms.count());
}

}  // namespace

std::string signed_message(const nlohmann::json& body, RequestKind kind, std::string_view host, uint64_t ts_ms) {
  std::string m = "pellam-hb-v2";
  auto field = [&m](std::string_view f) {
    m += '\0';
    m += f;
  };
  field(kind_text(kind));
  field(host);
  field(member_text(body, "id"));
  field(member_text(body, "uuid"));
  field(std::to_string(ts_ms));
  if (kind == RequestKind::Sysinfo) {
    for (const char* name : {"cpu", "hostname", "memory", "os", "username", "version"}) field(member_text(body, name));
  }
  return m;
}

bool sign_request_body_with(nlohmann::json& body, RequestKind kind, std::string_view heartbeat_url,
                            const wyq_common::config::KeyPair& pair, uint64_t ts_ms) {
  if (pair.secret_key.size() != crypto_sign_SECRETKEYBYTES || pair.public_key.size() != crypto_sign_PUBLICKEYBYTES ||
      !body.is_object()) {
    return false;
  }
  std::string message = signed_message(body, kind, request_host(heartbeat_url), ts_ms);
  std::vector<uint8_t> secret = pair.secret_key;
  uint8_t sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret.data());
  sodium_memzero(secret.data(), secret.size());
  body["pellam"] = nlohmann::json{
      {"pk", wyq_common::base64_encode(std::span<const uint8_t>(pair.public_key))},
      {"sig", wyq_common::base64_encode(std::span<const uint8_t>(sig, sizeof sig))},
      {"ts", ts_ms},
      {"v", kSignatureVersion},
  };
  return true;
}

void sign_request_body(nlohmann::json& body, RequestKind kind, std::string_view heartbeat_url) {
  auto pair = wyq_common::config::Config::get_key_pair();
  bool signed_ok = sign_request_body_with(body, kind, heartbeat_url, pair, wall_clock_ms());
  sodium_memzero(pair.secret_key.data(), pair.secret_key.size());
  if (signed_ok || !body.is_object()) return;
  static wyq_common::LogThrottle site(kLogThrottlePeriod);
  if (auto suffix = throttle_pass(site)) {
    WLOG_ERROR("federazione: chiave del dispositivo non valida, {} non firmato{}", kind_text(kind), *suffix);
  }
}

}  // namespace pellam_federazione
