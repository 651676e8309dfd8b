#include <mutex>

#include <nlohmann/json.hpp>

#include "pellam_federazione/pellam_federazione.h"
#include "pellam_federazione/throttle.h"
#include "text/strings.h"
#include "wyq_common/bounded_json.h"
#include "wyq_common/log.h"

namespace pellam_federazione {

namespace {

using nlohmann::json;
using wyq_common::config::Config;

constexpr std::string_view kLogTarget = "libtarnovel::pellam_federazione";
constexpr size_t kMaxAnswerDepth = 64;

bool is_https(std::string_view url) {
  url = text::trim(url);
  return url.size() >= 8 && text::equals_ignoring_ascii_case(url.substr(0, 8), "https://");
}

bool is_valid_id(std::string_view id) {
  if (id.size() < 9 || id.size() > 10) return false;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Stores the list received from `heartbeat_url`, or clears it for a null.
void take_list(const json& federation, std::string_view heartbeat_url) {
  if (federation.is_null()) {
    if (Config::get_option("pellam-federation").empty()) return;
    WLOG_INFO("federazione: il server non fa più parte di una federazione, elenco cancellato");
    if (auto r = Config::set_option("pellam-federation", ""); !r) {
      WLOG_ERROR("federazione: elenco non salvato: {}", r.error().message);
    }
    return;
  }
  auto list = elenco_from_json(federation);
  if (!list) return;
  list->da = normalize_api_url(heartbeat_url);
  std::string text = write_elenco(*list);
  if (text == Config::get_option("pellam-federation")) return;
  WLOG_INFO("federazione: elenco aggiornato ({} server)", list->servers.size());
  if (auto r = Config::set_option("pellam-federation", std::move(text)); !r) {
    WLOG_ERROR("federazione: elenco non salvato: {}", r.error().message);
  }
}

bool change_identity(const std::string& new_id, std::string_view request_id, const Hooks& hooks) {
  if (!is_valid_id(new_id)) {
    WLOG_ERROR("federazione: ID nuovo dal server non valido: {}", new_id);
    return false;
  }
  std::string current = Config::get_id();
  if (request_id != current) {
    WLOG_INFO("federazione: cambio di ID per {} ignorato, l'ID è già {}", request_id, current);
    return false;
  }
  if (new_id == current) return false;
  WLOG_INFO("federazione: il server ha cambiato l'ID {} in {}", current, new_id);
  Config::set_key_confirmed(false);
  Config::set_id(new_id);
  if (hooks.restart_rendezvous) hooks.restart_rendezvous();
  return true;
}

}  // namespace

bool handle_federation_answer(std::string_view answer, std::string_view heartbeat_url, std::string_view request_id,
                              bool certificate_verified, const Hooks& hooks) {
  if (answer.size() > kMaxAnswerBytes) return false;
  // Repeated keys anywhere refuse the answer: a list must never be read from an
  // object whose earlier value was silently replaced.
  auto doc = wyq_common::parse_bounded_json(answer, {.max_depth = kMaxAnswerDepth});
  if (!doc) return false;
  const json& a = *doc;
  if (a.is_object() && !a.empty()) {
    if (auto it = a.find("error"); it != a.end() && it->is_string()) {
      static wyq_common::LogThrottle site(kLogThrottlePeriod);
      if (auto suffix = throttle_pass(site)) {
        WLOG_WARN("federazione: il server ha rifiutato la richiesta: {}{}", it->get<std::string>(), *suffix);
      }
    }
  }
  const bool https = is_https(heartbeat_url);
  // Orders that move the device or change what it trusts need a verified https peer.
  const bool trusted = https && certificate_verified;
  std::string_view why = https ? "il certificato dell'API non è verificato" : "l'API non è in https";
  if (!a.is_object() || active_server()) return false;
  auto p_it = a.find("pellam");
  if (p_it == a.end() || !p_it->is_object()) return false;
  const json& p = *p_it;

  std::optional<std::string> new_id;
  auto change = p.find("change_id");
  if (trusted && change != p.end() && change->is_string()) {
    std::string id(text::trim(change->get_ref<const std::string&>()));
    if (!id.empty()) new_id = std::move(id);
  }
  if (!new_id) {
    if (auto fed = p.find("federation"); fed != p.end()) {
      if (trusted) {
        take_list(*fed, heartbeat_url);
      } else {
        static wyq_common::LogThrottle site(kLogThrottlePeriod);
        if (auto suffix = throttle_pass(site)) WLOG_WARN("federazione: elenco ignorato, {}{}", why, *suffix);
      }
    }
  }
  if (!trusted && change != p.end()) {
    static wyq_common::LogThrottle site(kLogThrottlePeriod);
    if (auto suffix = throttle_pass(site)) WLOG_WARN("federazione: cambio di ID ignorato, {}{}", why, *suffix);
  }
  if (new_id) return change_identity(*new_id, request_id, hooks);
  return false;
}

}  // namespace pellam_federazione
