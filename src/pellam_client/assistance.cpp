#include <nlohmann/json.hpp>

#include "common/api/api_request.h"
#include "common/servers/servers.h"
#include "pellam_client/pellam_client.h"
#include "wyq_common/config/config.h"

namespace pellam_client {

asio::awaitable<wyq_common::Result<void>> api_post(std::string action) {
  using wyq_common::config::Config;
  std::string api = common::get_api_server(Config::get_option("api-server"),
                                           Config::get_option("custom-rendezvous-server"));
  if (api.empty()) co_return wyq_common::make_error("Server API non configurato");
  while (api.ends_with('/')) api.pop_back();
  std::string url = api + "/api/assistance/" + action;
  nlohmann::json body = {{"id", Config::get_id()}};
  auto answer = co_await common::post_request_with_status(std::move(url), body.dump(), "");
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const auto& [status, text] = *answer;
  if (status >= 200 && status <= 299) co_return wyq_common::Result<void>{};
  std::string message = text;
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_object()) {
    auto it = parsed.find("error");
    if (it != parsed.end() && it->is_string()) message = it->get<std::string>();
  }
  co_return wyq_common::make_error(std::to_string(status) + ": " + message);
}

}  // namespace pellam_client
