// The management API address and request entry points used by the commands.

#include <memory>
#include <optional>

#include <curl/curl.h>

#include "common/identity/app.h"
#include "common/servers/servers.h"
#include "pellam_federazione/pellam_federazione.h"
#include "wyq_common/config/config.h"
#include "wyqs_http/curl_library.h"

namespace common {

std::string get_api_server(std::string_view api, std::string_view custom_rendezvous_server) {
  if (wyq_common::config::is_register_device_disabled()) return {};
  std::string url;
  if (auto fed = pellam_federazione::active_api_server()) {
    url = std::move(*fed);
  } else {
    url = get_api_server_from(api, custom_rendezvous_server);
  }
  if (url.ends_with('/')) url.pop_back();
  // An https address on the API port means the default https port, unless the build says otherwise.
  if (url.size() > 5 && url.starts_with("https") && url.ends_with(":21114") &&
      get_builtin_option("allow-https-21114") != "Y") {
    for (size_t at = url.find(":21114"); at != std::string::npos; at = url.find(":21114", at)) {
      url.erase(at, 6);
    }
  }
  return url;
}

namespace {

// The host part of a URL as written, or nothing when it does not parse or has none.
std::optional<std::string> url_host(const std::string& url) {
  const auto* c = wyqs_http::curl_library::loaded();
  if (c == nullptr) return std::nullopt;
  std::unique_ptr<CURLU, decltype(c->curl_url_cleanup)> u(c->curl_url(), c->curl_url_cleanup);
  if (!u || c->curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  char* host = nullptr;
  if (c->curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return std::nullopt;
  std::string out(host);
  c->curl_free(host);
  if (out.empty()) return std::nullopt;
  return out;
}

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

bool resolve_api_server_url(std::string_view url) {
  using wyq_common::config::Config;
  const std::string api =
      get_api_server(Config::get_option("api-server"), Config::get_option("custom-rendezvous-server"));
  if (api.empty()) return false;
  auto host = url_host(api);
  if (!host) host = url_host("http://" + api);
  if (host) {
    std::string h = ascii_lower(*host);
    if (h.ends_with('.')) h.pop_back();
    const std::string domain(kPublicServiceDomain);
    if (h == domain || h.ends_with("." + domain)) return false;
  }
  auto target = url_host(std::string(url));
  auto own = url_host(api);
  return target && own && ascii_lower(*target) == ascii_lower(*own);
}

}  // namespace common
