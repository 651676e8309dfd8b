#include <nlohmann/json.hpp>

#include "pellam_federazione/pellam_federazione.h"
#include "text/strings.h"
#include "wyq_common/bounded_json.h"

namespace pellam_federazione {

namespace {

using nlohmann::json;

std::optional<std::string> string_of(const json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<ServerFed> server_from_json(const json& v) {
  ServerFed s;
  std::string* fields[] = {&s.name, &s.api, &s.wyqs, &s.relay, &s.key};
  static constexpr const char* kNames[] = {"name", "api", "wyqs", "relay", "key"};
  if (v.is_array()) {
    if (v.size() != std::size(fields)) return std::nullopt;
    for (size_t i = 0; i < std::size(fields); ++i) {
      auto t = string_of(v[i]);
      if (!t) return std::nullopt;
      *fields[i] = std::move(*t);
    }
    return s;
  }
  if (!v.is_object()) return std::nullopt;
  for (size_t i = 0; i < std::size(fields); ++i) {
    auto it = v.find(kNames[i]);
    if (it == v.end()) return std::nullopt;
    auto t = string_of(*it);
    if (!t) return std::nullopt;
    *fields[i] = std::move(*t);
  }
  return s;
}

std::optional<std::vector<ServerFed>> servers_from_json(const json& v) {
  if (!v.is_array() || v.size() > kMaxServers) return std::nullopt;
  std::vector<ServerFed> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto s = server_from_json(e);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

std::optional<Elenco> elenco_fields(const json& v) {
  Elenco list;
  if (v.is_array()) {
    if (v.size() < 2 || v.size() > 3) return std::nullopt;
    auto home = string_of(v[0]);
    auto servers = servers_from_json(v[1]);
    if (!home || !servers) return std::nullopt;
    list.home = std::move(*home);
    list.servers = std::move(*servers);
    if (v.size() == 3) {
      auto da = string_of(v[2]);
      if (!da) return std::nullopt;
      list.da = std::move(*da);
    }
    return list;
  }
  if (!v.is_object()) return std::nullopt;
  auto home_it = v.find("home");
  auto servers_it = v.find("servers");
  if (home_it == v.end() || servers_it == v.end()) return std::nullopt;
  auto home = string_of(*home_it);
  auto servers = servers_from_json(*servers_it);
  if (!home || !servers) return std::nullopt;
  list.home = std::move(*home);
  list.servers = std::move(*servers);
  if (auto da_it = v.find("da"); da_it != v.end()) {
    auto da = string_of(*da_it);
    if (!da) return std::nullopt;
    list.da = std::move(*da);
  }
  return list;
}

}  // namespace

std::optional<Elenco> elenco_from_json(const json& value) {
  auto list = elenco_fields(value);
  // The written form is what gets stored; a list that cannot be stored is refused.
  if (!list || write_elenco(*list).size() > kMaxListBytes) return std::nullopt;
  return list;
}

std::optional<Elenco> parse_elenco(std::string_view text) {
  if (text.size() > kMaxListBytes) return std::nullopt;
  auto doc = wyq_common::parse_bounded_json(text, {.max_depth = 8});
  if (!doc) return std::nullopt;
  return elenco_from_json(*doc);
}

std::string write_elenco(const Elenco& list) {
  // Built by hand: nlohmann's objects sort their keys, the stored form keeps field order.
  auto q = [](const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); };
  std::string out = "{\"home\":" + q(list.home) + ",\"servers\":[";
  for (size_t i = 0; i < list.servers.size(); ++i) {
    const auto& s = list.servers[i];
    if (i) out += ',';
    out += "{\"name\":" + q(s.name) + ",\"api\":" + q(s.api) + ",\"wyqs\":" + q(s.wyqs) + ",\"relay\":" + q(s.relay) +
           ",\"key\":" + q(s.key) + "}";
  }
  out += ']';
  if (!list.da.empty()) out += ",\"da\":" + q(list.da);
  out += '}';
  return out;
}

std::optional<Elenco> load_elenco() {
  std::string text = wyq_common::config::Config::get_option("pellam-federation");
  if (text.empty()) return std::nullopt;
  return parse_elenco(text);
}

std::string normalize_api_url(std::string_view url) {
  auto strip = [](std::string_view s) {
    s = text::trim(s);
    while (s.ends_with('/')) s.remove_suffix(1);
    return s;
  };
  std::string_view s = strip(url);
  constexpr std::string_view kSuffix = "/api/heartbeat";
  if (s.ends_with(kSuffix)) s.remove_suffix(kSuffix.size());
  s = strip(s);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string request_host(std::string_view url) {
  std::string_view s = text::trim(url);
  if (auto at = s.find("://"); at != std::string_view::npos) s.remove_prefix(at + 3);
  if (auto cut = s.find_first_of("/?#"); cut != std::string_view::npos) s = s.substr(0, cut);
  if (auto at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (out.ends_with(":443")) {
    out.resize(out.size() - 4);
  } else if (out.ends_with(":80")) {
    out.resize(out.size() - 3);
  }
  return out;
}

}  // namespace pellam_federazione
