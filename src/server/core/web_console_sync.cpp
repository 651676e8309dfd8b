#include "server/core/web_console_sync.h"

#include "common/api/api_request.h"
#include "common/identity/app.h"
#include "common/servers/servers.h"
#include "pellam_federazione/pellam_federazione.h"
#include "platform/session.h"
#include "server/core/registries.h"
#include "wyq_common/config/config.h"

namespace server {

wyqs_http::sync::Hooks web_console_sync_hooks(const pellam_federazione::Hooks& federation) {
  using wyq_common::config::Config;
  wyqs_http::sync::Hooks h;
  h.api_address = [] {
    return common::get_api_server(Config::get_option("api-server"), Config::get_option("custom-rendezvous-server"));
  };
  h.public_host = [](std::string_view api) { return common::is_public_api_host(api); };
  h.live_conns = [] { return ALIVE_CONN_IDS().get(); };
  h.post = [](const std::string& url, const std::string& body) -> wyq_common::Result<wyqs_http::sync::PostAnswer> {
    auto r = common::post_request_checked_sync(url, body, wyqs_http::sync::kMaxAnswerBytes);
    if (!r) return std::unexpected(std::move(r.error()));
    return wyqs_http::sync::PostAnswer{std::move(r->text), r->verified_tls};
  };
  h.sign = [](nlohmann::json& body, int kind, const std::string& url) {
    pellam_federazione::sign_request_body(
        body, kind == 0 ? pellam_federazione::RequestKind::Heartbeat : pellam_federazione::RequestKind::Sysinfo, url);
  };
  h.federation_answer = [federation](const wyqs_http::sync::PostAnswer& answer, const std::string& url,
                                     const std::string& id) {
    return pellam_federazione::handle_federation_answer(answer.text, url, id, answer.verified_tls, federation);
  };
  h.builtin_option = [](std::string_view key) { return common::get_builtin_option(key); };
  // The root service's cached user, else seat0's: neither starts a process.
  h.active_username = [] {
    if (auto cached = platform::linux::active_user_cache()) return cached->second;
    return wyqs_http::sync::active_username_from_seat();
  };
  return h;
}

void start_web_console_sync(const pellam_federazione::Hooks& federation) {
  wyqs_http::sync::start(web_console_sync_hooks(federation));
}

}  // namespace server
