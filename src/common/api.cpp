// The management API address and request entry points used by the commands.

#include "common.h"
#include "wyq_common/config.h"

namespace common {

std::string get_api_server(std::string_view api, std::string_view custom_rendezvous_server) {
  if (wyq_common::config::is_register_device_disabled()) return {};
  std::string url;
  if (!api.empty()) {
    url = std::string(api);
  } else if (!custom_rendezvous_server.empty()) {
    std::string host(custom_rendezvous_server);
    // The first server of a list, without its port.
    if (auto comma = host.find(','); comma != std::string::npos) host.resize(comma);
    if (host.starts_with('[')) {
      if (auto close = host.find(']'); close != std::string::npos) host.resize(close + 1);
    } else if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(':') == colon) {
      host.resize(colon);
    }
    if (!host.empty()) url = "http://" + host + ":21114";
  }
  while (url.ends_with('/')) url.pop_back();
  if (url.starts_with("https") && url.ends_with(":21114") && get_builtin_option("allow-https-21114") != "Y") {
    url.resize(url.size() - 6);
  }
  return url;
}

wyq_common::Result<std::string> post_request_sync(const std::string& /*url*/, const std::string& /*body*/,
                                                  const std::string& /*header*/) {
  return wyq_common::make_error("the management API client is not available in this build yet");
}

}  // namespace common
